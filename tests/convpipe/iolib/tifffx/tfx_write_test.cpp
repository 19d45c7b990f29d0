// The writer's calls, states and file layout: byte tables of small files, the order of
// calls, layered pages and their links, judged by libtiff's tiffinfo and tiffdump and read
// back through the reader.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <sstream>

#include "iolib/tifffx/tfx_write.h"
#include "testsupport.h"
#include "tfx_fixture.h"
#include "tfx_write_fixture.h"

using namespace tfxtest;

namespace {

// The library is declared first, so it is destroyed last and its counters can still be read after
// the file closes. A test that returns early through a failed ASSERT still gets its file closed
// and its blocks counted here.
struct Writer {
    LibraryPtr lib = make_library();
    WriteMem mem;
    TfxWriteFile* file = nullptr;
    // EXPECT is used because a fatal ASSERT returns from its function, which a constructor does
    // not allow. A failed create therefore lets the test run on.
    explicit Writer(uint8_t cls) { EXPECT_EQ(mem.create(lib.get(), cls, &file), 0); }
    ~Writer() {
        if (file) tfxClose(file);
        EXPECT_EQ(lib->counters.bytesInUse, 0u) << "blocks left after close";
    }
    // Clearing the pointer keeps the destructor from closing the same file twice. The memory image
    // belongs to this struct, so the bytes stay readable after the close.
    TfxResult close() {
        TfxResult r = tfxClose(file);
        file = nullptr;
        return r;
    }
    // An index of -1 appends; 0 puts the page in front and shifts the others up by one.
    TfxPage* page(int32_t at = -1) {
        TfxPage* p = nullptr;
        EXPECT_EQ(tfxWriteAddPage(file, at, &p), 0);
        return p;
    }
};

// The out pointer starts null, so a refused call shows up as a null return. A test that wants a
// refusal passes its code as expect, which keeps the helper from reporting a failure.
TfxImage* image(TfxPage* p, uint32_t layer, uint32_t type, uint32_t w, uint32_t h, uint32_t rps = 0,
                uint32_t res = 300, int32_t x = 0, int32_t y = 0, TfxResult expect = 0) {
    TfxImage* im = nullptr;
    EXPECT_EQ(tfxWriteSetPageInfo(p, layer, type, x, y, res, res, w, h, rps, nullptr, &im), expect);
    return im;
}

// Compression and quality are passed by address because the writer may replace them. Only the
// quality can be handed back from here; a test that cares about a changed compression reads it
// from the image.
TfxResult begin(TfxImage* im, uint32_t compression, uint32_t flags = 0, uint32_t* quality_out = nullptr) {
    uint32_t c = compression, q = 0, cs = 0;
    TfxResult r = tfxWriteBeginImage(im, flags, &c, &q, &cs);
    if (quality_out) *quality_out = q;
    return r;
}

// The count of bytes taken is dropped, so tests that check it call the writer directly.
TfxResult raw(TfxImage* im, uint32_t row, uint32_t rows, const std::vector<uint8_t>& data) {
    uint32_t taken = 0;
    return tfxWriteRawStrip(im, row, rows, data.data(), uint32_t(data.size()), &taken);
}

// One bilevel uncompressed page of w x h written as one raw strip.
void bilevel_page(Writer& w, uint32_t width, uint32_t height, uint8_t fill = 0x5A) {
    TfxPage* p = w.page();
    TfxImage* im = image(p, 2, TFX_TYPE_BILEVEL, width, height);
    // A failed ASSERT returns from this helper and not from the test that called it, so the test
    // goes on with an unfinished page.
    ASSERT_NE(im, nullptr);
    ASSERT_EQ(begin(im, TFX_COMP_NONE), 0);
    // Rows are padded to whole bytes: a width of 40 gives 5 bytes a row, so 4 rows need 20 bytes.
    std::vector<uint8_t> strip(size_t((width + 7) / 8) * height, fill);
    ASSERT_EQ(raw(im, 0, height, strip), 0);
    ASSERT_EQ(tfxWriteEndImage(im), 0);
    ASSERT_EQ(tfxWriteEndPage(p), 0);
}

std::string save(const testsupport::TempDir& dir, const std::vector<unsigned char>& bytes,
                 const std::string& name = "out.tif") {
    testsupport::write_file(dir / name, bytes);
    return (dir / name).string();
}

// tiffdump's lines by directory: "tag type count <value>" keyed by tag number.
struct DumpEntry {
    std::string type;
    uint32_t count = 0;
    std::string value;
};
// Known tags read "Name (tag) TYPE (code) count<value>", others "tag (0xhex) TYPE ...".
std::vector<std::map<int, DumpEntry>> tiffdump(const std::string& file, uint32_t offset = 0) {
    // Each "Directory" line starts a new map and the entries after it go into that map. A nonzero
    // offset starts the walk at that directory instead of the header's first one, which is how
    // directories outside the main chain are reached.
    std::string out;
    const std::string at = offset ? " -o " + std::to_string(offset) : "";
    EXPECT_EQ(testsupport::run("tiffdump" + at + " " + file, &out), 0);
    std::vector<std::map<int, DumpEntry>> dirs;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Directory ", 0) == 0) {
            dirs.emplace_back();
            continue;
        }
        // The first pair of brackets encloses the tag and the second the type code. In "ImageWidth
        // (256) SHORT (3) 1<100>" the tag is 256, the type is the word after the first ")", the
        // count follows the second ")" and the value is 100.
        const auto open = line.find('('), close = line.find(')');
        const auto lt = line.find('<'), gt = line.rfind('>');
        if (dirs.empty() || open == std::string::npos || close == std::string::npos || lt == std::string::npos)
            continue;
        int tag = 0;
        try {
            // A line that starts with a digit carries its tag there, and its first brackets hold
            // the same number in hex. The cast is needed because isdigit is undefined for negative
            // char values.
            tag = std::isdigit(static_cast<unsigned char>(line[0])) ? std::stoi(line)
                                                                    : std::stoi(line.substr(open + 1));
        } catch (...) {
            // stoi throws when no number is found, so a line with brackets and "<" that is not a
            // tag entry is passed over.
            continue;
        }
        DumpEntry e;
        std::istringstream rest(line.substr(close + 1));
        rest >> e.type;
        const auto second = line.find(')', close + 1);
        // A bracket may also occur inside the value, so the second ")" counts only when it lies
        // before "<". Otherwise the count stays 0.
        if (second != std::string::npos && second < lt) e.count = uint32_t(std::stoul(line.substr(second + 1)));
        // The value runs to the last ">" on the line, so a ">" inside a text does not cut it
        // short.
        e.value = line.substr(lt + 1, gt - lt - 1);
        dirs.back()[tag] = e;
    }
    return dirs;
}

// Base 0 lets stoul take both "0x1f" and plain decimal, whichever form the tool prints for an
// offset.
uint32_t hex_value(const std::string& v) { return uint32_t(std::stoul(v, nullptr, 0)); }

void judge_tiffinfo(const std::string& file) {
    // With -D the tool reads and decodes the image data as well as the tags. Its output is
    // discarded and its exit status alone decides.
    EXPECT_EQ(testsupport::run("tiffinfo -D " + file + " >/dev/null 2>&1"), 0) << "tiffinfo -D refuses " << file;
}

// A written file saved for libtiff's tools: tiffinfo reads it whole, and dump is tiffdump's
// account of its directories.
struct Judged {
    // The directory must be declared before the file name: members are initialised in declaration
    // order, and the name comes from saving into the directory.
    testsupport::TempDir dir;
    std::string file;
    std::vector<std::map<int, DumpEntry>> dump;
    explicit Judged(const std::vector<unsigned char>& bytes) : file(save(dir, bytes)) {
        judge_tiffinfo(file);
        dump = tiffdump(file);
    }
};

}  // namespace

// The smallest page as a byte table: header, 14 entries, values and strip where they
// fall, the page count completed at close.
TEST(TfxWriteLayout, OnePagePlainFileByteTable) {
    Writer w(TFX_CLASS_STRIPPED);
    TfxPage* p = w.page();
    TfxImage* im = image(p, 2, TFX_TYPE_BILEVEL, 100, 10);
    ASSERT_NE(im, nullptr);
    ASSERT_EQ(begin(im, TFX_COMP_NONE), 0);
    // 100 pixels fill 13 bytes a row, and 10 rows make 130 bytes. Since 7 is odd, i * 7 modulo 256
    // does not repeat within them, so a shifted or swapped byte would show.
    std::vector<uint8_t> strip(130);
    for (size_t i = 0; i < strip.size(); ++i) strip[i] = uint8_t(i * 7);
    ASSERT_EQ(raw(im, 0, 10, strip), 0);
    ASSERT_EQ(tfxWriteEndImage(im), 0);
    ASSERT_EQ(tfxWriteEndPage(p), 0);
    const auto& b = w.mem.bytes;
    EXPECT_EQ(std::vector<unsigned char>(b.begin(), b.begin() + 8),
              (std::vector<unsigned char>{0x49, 0x49, 42, 0, 8, 0, 0, 0}));
    // The directory starts at 8 with a two-byte count, so slot i lies at 10 + 12 * i. Fourteen
    // slots end at 178, where the four-byte link to the next directory stands, and the directory
    // ends at 182.
    ASSERT_EQ(w.mem.u16(8), 14u);
    const uint32_t tags[] = {254, 256, 257, 258, 259, 262, 266, 273, 278, 279, 282, 283, 296, 297};
    // TIFF wants the entries in ascending tag order, so the slot numbers used below depend on this
    // exact list.
    for (uint32_t i = 0; i < 14; ++i) EXPECT_EQ(w.mem.u16(10 + 12 * i), tags[i]) << "slot " << i;
    EXPECT_EQ(w.mem.u32(178), 0u) << "next directory";
    // Two pad bytes move the first value from 182 to 184. Each resolution is a RATIONAL of 8
    // bytes, which puts the second at 192 and the strip at 200; its 130 bytes end the file at 330.
    EXPECT_EQ(w.mem.u16(182), 0u) << "pad before XResolution";
    EXPECT_EQ(w.mem.u32(10 + 12 * 10 + 8), 184u) << "XResolution";
    EXPECT_EQ(w.mem.u32(10 + 12 * 11 + 8), 192u) << "YResolution";
    EXPECT_EQ(w.mem.u32(184), 300u);
    EXPECT_EQ(w.mem.u32(188), 1u);
    // With one strip the offset and the byte count each fit in the entry's own value field, so
    // there is no separate array to follow.
    EXPECT_EQ(w.mem.u32(10 + 12 * 7 + 8), 200u) << "StripOffsets";
    EXPECT_EQ(w.mem.u32(10 + 12 * 9 + 8), 130u) << "StripByteCounts";
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 200, b.begin() + 330), strip);
    EXPECT_EQ(b.size(), 330u);
    // Slot 13 has its value field at 174. PageNumber is two SHORTs stored in that field: the
    // page's number at 174 and the total at 176, which stays 0 until close knows how many pages
    // there are.
    const size_t page_number = 10 + 12 * 13 + 8;
    EXPECT_EQ(w.mem.u16(page_number), 0u);
    EXPECT_EQ(w.mem.u16(page_number + 2), 0u);
    WriteMem& mem = w.mem;
    ASSERT_EQ(w.close(), 0);
    EXPECT_EQ(mem.u16(page_number), 0u);
    EXPECT_EQ(mem.u16(page_number + 2), 1u) << "page count completed at close";

    IMGF_REQUIRE_JUDGE("tiffinfo");
    IMGF_REQUIRE_JUDGE("tiffdump");
    Judged judged(mem.bytes);
    auto& d = judged.dump;
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0][259].value, "1");
    EXPECT_EQ(d[0][262].value, "0");
    // 10 rows fit in 16 bits, so SHORT is enough here; the tall page test covers the other type.
    EXPECT_EQ(d[0][278].type, "SHORT");
    EXPECT_EQ(d[0][297].value, "0 1");
}

// The order of calls and the refusals of each.
TEST(TfxWriteCalls, PagesImagesAndOrder) {
    {
        Writer w(TFX_CLASS_STRIPPED);
        TfxPage *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
        ASSERT_EQ(tfxWriteAddPage(w.file, -1, &a), 0);
        EXPECT_EQ(a->index, 0);
        ASSERT_EQ(tfxWriteAddPage(w.file, -1, &b), 0);
        // Inserting at 0 makes the order c, a, b. The page pointers stay usable and their index
        // fields follow the move.
        ASSERT_EQ(tfxWriteAddPage(w.file, 0, &c), 0);
        EXPECT_EQ(c->index, 0);
        EXPECT_EQ(a->index, 1);
        EXPECT_EQ(b->index, 2);
        // With three pages, position 4 would leave a gap. The refusal leaves the out pointer null.
        EXPECT_EQ(tfxWriteAddPage(w.file, 4, &d), TFX_BAD_PARAMETER);
        EXPECT_EQ(d, nullptr);
        // Layer 3 cannot start a page; a second image of a class without layers is refused.
        EXPECT_EQ(image(a, 3, TFX_TYPE_BILEVEL, 64, 8, 0, 300, 0, 0, TFX_WRONG_SEQUENCE), nullptr);
        // The refused layer 3 image did not use up the page, which still takes its first image
        // here.
        TfxImage* first = image(a, 2, TFX_TYPE_BILEVEL, 64, 8);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(image(a, 1, TFX_TYPE_GREY8, 64, 8, 0, 300, 0, 0, TFX_WARN_TOLERATED), nullptr);
        // Page 1's image cannot begin before page 0's has a directory.
        EXPECT_EQ(begin(first, TFX_COMP_NONE), TFX_WRONG_SEQUENCE);
        TfxImage* never = image(c, 2, TFX_TYPE_BILEVEL, 64, 8);
        EXPECT_EQ(tfxWriteEndImage(never), TFX_WRONG_SEQUENCE);
        EXPECT_EQ(begin(never, TFX_COMP_NONE), 0);
        EXPECT_EQ(begin(never, TFX_COMP_NONE), TFX_WRONG_SEQUENCE);
        // The count starts at 7 so that the 0 checked afterwards must have been written by the
        // refused call. The image was never begun, because its begin was refused above.
        uint32_t taken = 7;
        EXPECT_EQ(tfxWriteRawStrip(first, 0, 8, nullptr, 0, &taken), TFX_WRONG_SEQUENCE);
        EXPECT_EQ(taken, 0u);
        // The page ends although its image was begun and not ended. Once ended, it accepts neither
        // a second end nor a new image.
        EXPECT_EQ(tfxWriteEndPage(c), 0);
        EXPECT_EQ(tfxWriteEndPage(c), TFX_WRONG_SEQUENCE);
        EXPECT_EQ(image(c, 2, TFX_TYPE_BILEVEL, 64, 8, 0, 300, 0, 0, TFX_WRONG_SEQUENCE), nullptr);
    }
    {
        Writer w(TFX_CLASS_FX_M);
        TfxPage* p = w.page();
        TfxImage* mask = image(p, 2, TFX_TYPE_BILEVEL, 1728, 64);
        TfxImage* f1 = image(p, 3, TFX_TYPE_GREY8, 200, 20);
        TfxImage* f2 = image(p, 3, TFX_TYPE_GREY8, 200, 20);
        ASSERT_TRUE(mask && f1 && f2);
        EXPECT_EQ(mask->role, 1);
        EXPECT_EQ(f1->role, 2);
        // Sequences in memory count from 0 within a layer; the file stores them from 1, as the
        // layered test shows with "3 1" and "3 2".
        EXPECT_EQ(f1->sequence, 0u);
        EXPECT_EQ(f2->sequence, 1u);
    }
}

TEST(TfxWriteCalls, QualityAndStripRows) {
    struct Case {
        const char* what;
        uint32_t type, compression, quality_in, quality_out;
    };
    const Case cases[] = {
        {"JPEG quality 0 is 75", TFX_TYPE_GREY8, TFX_COMP_JPEG, 0, 75},
        {"JPEG quality 150 is 100", TFX_TYPE_GREY8, TFX_COMP_JPEG, 150, 100},
        {"no quality without JPEG", TFX_TYPE_GREY8, TFX_COMP_NONE, 50, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Writer w(TFX_CLASS_PLAIN);
        TfxImage* im = image(w.page(), 1, c.type, 64, 32);
        // The same variables carry the request in and the writer's choice out. A quality of 0 asks
        // for the default, a value above 100 is limited to 100, and without JPEG the result is 0.
        uint32_t comp = c.compression, q = c.quality_in, cs = 0;
        ASSERT_EQ(tfxWriteBeginImage(im, 0, &comp, &q, &cs), 0);
        EXPECT_EQ(comp, c.compression);
        EXPECT_EQ(q, c.quality_out);
    }
    Writer w(TFX_CLASS_PLAIN);
    // 40 rows at 16 a strip make strips of 16, 16 and 8 rows, and 64 pixels take 8 bytes a row.
    TfxImage* im = image(w.page(), 2, TFX_TYPE_BILEVEL, 64, 40, 16);
    ASSERT_EQ(begin(im, TFX_COMP_NONE), 0);
    const std::vector<uint8_t> rows16(8 * 16, 0xFF), rows8(8 * 8, 0x0F);
    // The refused strips must leave no trace, since the same image goes on to take its valid
    // strips from row 0.
    EXPECT_EQ(raw(im, 8, 16, rows16), TFX_BAD_PARAMETER) << "a strip starting inside a strip";
    EXPECT_EQ(raw(im, 0, 8, rows8), TFX_BAD_PARAMETER) << "a short strip that is not the last";
    EXPECT_EQ(raw(im, 48, 16, rows16), TFX_BAD_PARAMETER) << "past the height";
    EXPECT_EQ(raw(im, 0, 16, rows16), 0);
    EXPECT_EQ(raw(im, 16, 16, rows16), 0);
    EXPECT_EQ(raw(im, 32, 8, rows8), 0) << "the last strip is shorter";
    ASSERT_EQ(tfxWriteEndImage(im), 0);
    const std::vector<unsigned char> bytes_before_close = w.mem.bytes;
    WriteMem& mem = w.mem;
    ASSERT_EQ(w.close(), 0);
    // The reader sees three strips of the given bytes.
    LibraryPtr lib = make_library();
    TfxReadFile* rf = nullptr;
    // The file is opened after the writer has closed it, and with a separate library, so the
    // reader's blocks do not enter the writer's count.
    ASSERT_EQ(mem.open(lib.get(), &rf), 0);
    uint8_t g, s;
    uint16_t n = 0;
    ASSERT_EQ(tfxReadGetDocInfo(rf, &g, &s, &n), 0);
    EXPECT_EQ(n, 1u);
    TfxPage* rp = nullptr;
    uint32_t layers = 0;
    uint16_t ann = 0;
    ASSERT_EQ(tfxReadGetPage(rf, 0, nullptr, &layers, &ann, &rp), 0);
    Info info = image_info(rp, 2, 0);
    ASSERT_EQ(info.result, 0);
    EXPECT_EQ(info.rps, 16u);
    ASSERT_EQ(tfxReadBeginImage(info.image, 0), 0);
    uint8_t* buf = nullptr;
    uint32_t cap = 0, got = 0;
    // Row 32 starts the third strip. The buffer begins null with zero capacity and is released
    // through the library while the image and file are still open.
    ASSERT_EQ(tfxReadRawStrip(info.image, 32, 8, &buf, &cap, &got), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + got), rows8);
    tfxFree(info.image, buf);
    tfxReadEndImage(info.image);
    tfxClose(rf);
}

// Texts carry their NUL in the count; a block that would start past 4 GiB is refused.
TEST(TfxWriteLayout, AsciiCountAndFourGigabytes) {
    Writer w(TFX_CLASS_PLAIN);
    TfxImage* im = image(w.page(), 2, TFX_TYPE_BILEVEL, 64, 8);
    const char text[] = "nineteen characters";
    static_assert(sizeof text == 20);
    // The text is stored without its NUL, 19 characters, and the writer adds the terminator. Field
    // and flag must be set before the begin call, because that call writes the directory.
    im->w->description.assign(text, text + 19);
    im->w->set |= convpipe::tfx::set_description;
    ASSERT_EQ(begin(im, TFX_COMP_NONE), 0);
    const auto& b = w.mem.bytes;
    const uint32_t n = w.mem.u16(8);
    bool found = false;
    for (uint32_t i = 0; i < n; ++i)
        if (w.mem.u16(10 + 12 * i) == 270) {
            found = true;
            // The count sits 4 bytes into an entry and the value 8 bytes in. Twenty bytes do not
            // fit in the four-byte field, so it holds a file offset instead.
            EXPECT_EQ(w.mem.u32(10 + 12 * i + 4), 20u);
            const uint32_t at = w.mem.u32(10 + 12 * i + 8);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + at), 20), std::string(text, 20));
        }
    EXPECT_TRUE(found);
    // The pretended end of file avoids writing gigabytes. At 0x100000000 the strip's start no
    // longer fits a 32-bit offset. At 0xFFFFFFF0 the start fits, but 64 more bytes reach
    // 0x100000030.
    w.mem.fake_end = 0x100000000ull;
    EXPECT_EQ(raw(im, 0, 8, std::vector<uint8_t>(64, 1)), TFX_SHORT_WRITE);
    w.mem.fake_end = 0xFFFFFFF0ull;
    EXPECT_EQ(raw(im, 0, 8, std::vector<uint8_t>(64, 1)), TFX_SHORT_WRITE) << "past 4 GiB at its end";
    // This must be reset before the Writer's destructor closes the file, or the close would run
    // against the pretended end.
    w.mem.fake_end = 0;
}

// A page inserted before the first moves the header's offset and links to the old first.
TEST(TfxWriteLayout, InsertAtZeroRewritesHeader) {
    Writer w(TFX_CLASS_PLAIN);
    bilevel_page(w, 40, 4, 0x11);
    // Bytes 4 to 7 of the header hold the offset of the first directory.
    const uint32_t old_first = w.mem.u32(4);
    TfxPage* p = w.page(0);
    TfxImage* im = image(p, 2, TFX_TYPE_BILEVEL, 48, 6);
    ASSERT_EQ(begin(im, TFX_COMP_NONE), 0);
    ASSERT_EQ(raw(im, 0, 6, std::vector<uint8_t>(36, 0x22)), 0);
    ASSERT_EQ(tfxWriteEndImage(im), 0);
    const uint32_t head = w.mem.u32(4);
    EXPECT_EQ(head, im->ifd_offset);
    // The link follows the two-byte count and the 12-byte entries. It is already in place before
    // close; only the page numbers wait for that.
    EXPECT_EQ(w.mem.u32(head + 2 + 12 * w.mem.u16(head)), old_first);
    WriteMem& mem = w.mem;
    ASSERT_EQ(w.close(), 0);
    IMGF_REQUIRE_JUDGE("tiffdump");
    Judged judged(mem.bytes);
    auto& d = judged.dump;
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0][256].value, "48");
    EXPECT_EQ(d[0][297].value, "0 2");
    EXPECT_EQ(d[1][256].value, "40");
    EXPECT_EQ(d[1][297].value, "1 2") << "the page moved by the insert is renumbered at close";
}

// Pages taller than 65535 rows keep RowsPerStrip readable as LONG.
TEST(TfxWriteLayout, TallPageRowsPerStripLong) {
    Writer w(TFX_CLASS_STRIPPED);
    TfxPage* p = w.page();
    TfxImage* im = image(p, 2, TFX_TYPE_BILEVEL, 8, 70000);
    ASSERT_EQ(begin(im, TFX_COMP_NONE), 0);
    // 8 pixels are one byte a row, so 70000 rows give 70000 bytes. The image was set up with 0
    // rows per strip, which makes the whole height one strip.
    ASSERT_EQ(raw(im, 0, 70000, std::vector<uint8_t>(70000, 0x80)), 0);
    ASSERT_EQ(tfxWriteEndImage(im), 0);
    WriteMem& mem = w.mem;
    ASSERT_EQ(w.close(), 0);
    IMGF_REQUIRE_JUDGE("tiffdump");
    Judged judged(mem.bytes);
    auto& d = judged.dump;
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0][278].type, "LONG");
    EXPECT_EQ(d[0][278].value, "70000");
}

// Profile S: FillOrder 2, one strip, bit-reversed bytes, the global parameters.
TEST(TfxWriteLayout, ProfileSReversesBits) {
    Writer w(TFX_CLASS_FX_S);
    TfxPage* p = w.page();
    TfxImage* im = image(p, 2, TFX_TYPE_BILEVEL, 1728, 4, 0, 200);
    ASSERT_EQ(im->width, 1728u);
    ASSERT_EQ(begin(im, TFX_COMP_NONE), 0) << "the class codes T.4 only";
    // The request for no compression succeeds but is replaced, so the image must be asked what it
    // will really use.
    EXPECT_EQ(im->compression, uint32_t(TFX_COMP_G3_1D));
    std::vector<uint8_t> strip = {0x01, 0x80, 0x0F, 0xA0};
    ASSERT_EQ(raw(im, 0, 4, strip), 0);
    EXPECT_EQ(strip, (std::vector<uint8_t>{0x01, 0x80, 0x0F, 0xA0})) << "the caller's bytes stay";
    ASSERT_EQ(tfxWriteEndImage(im), 0);
    // Each byte is mirrored on its own and the byte order stays: 0x0F becomes 0xF0, and 0xA0,
    // binary 10100000, becomes 00000101 or 0x05. The offset is read while the image is still open
    // for writing.
    const uint32_t at = im->w->offsets[0];
    EXPECT_EQ(std::vector<uint8_t>(w.mem.bytes.begin() + at, w.mem.bytes.begin() + at + 4),
              (std::vector<uint8_t>{0x80, 0x01, 0xF0, 0x05}));
    WriteMem& mem = w.mem;
    ASSERT_EQ(w.close(), 0);
    IMGF_REQUIRE_JUDGE("tiffdump");
    Judged judged(mem.bytes);
    auto& d = judged.dump;
    const std::string& f = judged.file;
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0][266].value, "2");
    EXPECT_EQ(d[0][259].value, "3");
    EXPECT_EQ(d[0][292].value, "4");
    ASSERT_EQ(d[0][400].type, "IFD");
    // Tag 400 holds the offset of a separate directory with the global parameters. It is not
    // linked into the page chain, so it needs its own dump.
    auto g = tiffdump(f, hex_value(d[0][400].value));
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0][401].value, "0");
    EXPECT_EQ(g[0][402].type, "BYTE");
    EXPECT_EQ(g[0][402].value, "0x1") << "FaxProfile S";
}

// Two layered pages of a mask, a background and two foregrounds.
TEST(TfxWriteLayout, LayeredPagesLinkAndCount) {
    Writer w(TFX_CLASS_FX_M);
    std::vector<uint32_t> firsts;
    for (int page = 0; page < 2; ++page) {
        TfxPage* p = w.page();
        // The mask is written first because a foreground cannot start a page. The background has
        // half the mask's resolution, so 864 by 32 pixels cover the same area as 1728 by 64.
        TfxImage* mask = image(p, 2, TFX_TYPE_BILEVEL, 1728, 64, 0, 200);
        ASSERT_EQ(begin(mask, TFX_COMP_G4), 0);
        ASSERT_EQ(raw(mask, 0, 64, {0x00, 0x10, 0x01}), 0);
        ASSERT_EQ(tfxWriteEndImage(mask), 0);
        TfxImage* bg = image(p, 1, TFX_TYPE_GREY8, 864, 32, 0, 100);
        TfxImage* f1 = image(p, 3, TFX_TYPE_GREY8, 100, 16, 0, 200, 10, 8);
        TfxImage* f2 = image(p, 3, TFX_TYPE_GREY8, 100, 16, 0, 200, 300, 40);
        for (TfxImage* im : {bg, f1, f2}) {
            ASSERT_NE(im, nullptr);
            ASSERT_EQ(begin(im, TFX_COMP_NONE), 0);
            // Grey images take one byte a pixel, so the strip is width times height: 1600 bytes
            // for a foreground.
            ASSERT_EQ(raw(im, 0, im->height, std::vector<uint8_t>(size_t(im->width) * im->height, 0x40)), 0);
            ASSERT_EQ(tfxWriteEndImage(im), 0);
        }
        ASSERT_EQ(tfxWriteEndPage(p), 0);
        firsts.push_back(mask->ifd_offset);
    }
    WriteMem& mem = w.mem;
    ASSERT_EQ(w.close(), 0);
    IMGF_REQUIRE_JUDGE("tiffdump");
    Judged judged(mem.bytes);
    auto& d = judged.dump;
    const std::string& f = judged.file;
    // Eight images were written, but the main chain holds just the two masks. The others hang from
    // tag 330, so a plain reader counts pages correctly.
    ASSERT_EQ(d.size(), 2u);
    for (int page = 0; page < 2; ++page) {
        SCOPED_TRACE(page);
        // 18 is 16 plus 2, where 2 marks a page of a multi-page file. The background below carries
        // 16 alone, since it is not a page itself.
        EXPECT_EQ(d[page][254].value, "18");
        EXPECT_EQ(d[page][330].type, "IFD");
        ASSERT_EQ(d[page][330].count, 2u) << "SubIFDs of 2 slots";
        EXPECT_EQ(d[page][34732].value, "2 1");
        EXPECT_EQ(d[page][297].value, std::to_string(page) + " 2");
        // Slot 0 the background; slot 1 the foregrounds, the second chained to the first.
        std::istringstream slots(d[page][330].value);
        std::string s0, s1;
        slots >> s0 >> s1;
        auto bg = tiffdump(f, hex_value(s0));
        ASSERT_EQ(bg.size(), 1u);
        EXPECT_EQ(bg[0][34732].value, "1 1");
        EXPECT_EQ(bg[0][254].value, "16");
        // The dump follows next-directory links from the given offset, so both chained foregrounds
        // appear, while the background's chain ends after one.
        auto fg = tiffdump(f, hex_value(s1));
        ASSERT_EQ(fg.size(), 2u);
        EXPECT_EQ(fg[0][34732].value, "3 1");
        EXPECT_EQ(fg[1][34732].value, "3 2");
        EXPECT_EQ(fg[1][286].value, "1.5") << "XPosition 300 / 200 dpi";
    }
    ASSERT_EQ(d[0][400].type, "IFD");
    // The global parameters belong to the whole file, so the first page alone points to them.
    EXPECT_EQ(d[1].count(400), 0u);
    auto gd = tiffdump(f, hex_value(d[0][400].value));
    ASSERT_EQ(gd.size(), 1u);
    EXPECT_EQ(gd[0][401].value, "0");
    EXPECT_EQ(gd[0][402].value, "0x6");
    EXPECT_EQ(gd[0][403].value, "9") << "CodingMethods completed at close";
    EXPECT_EQ(gd[0][405].value, "0x2");

    // Read it back: layers, sequences and strips as written.
    LibraryPtr lib = make_library();
    TfxReadFile* rf = nullptr;
    ASSERT_EQ(mem.open(lib.get(), &rf), 0);
    uint8_t g, s;
    uint16_t n = 0;
    ASSERT_EQ(tfxReadGetDocInfo(rf, &g, &s, &n), 0);
    EXPECT_EQ(n, 2u);
    for (int page = 0; page < 2; ++page) {
        TfxPage* rp = nullptr;
        const uint32_t* table = nullptr;
        uint32_t layers = 0;
        uint16_t ann = 0;
        ASSERT_EQ(tfxReadGetPage(rf, page, &table, &layers, &ann, &rp), 0);
        ASSERT_EQ(layers, 3u);
        // The table counts images by layer: one background, one mask and two foregrounds.
        EXPECT_EQ(table[0], 1u);
        EXPECT_EQ(table[1], 1u);
        EXPECT_EQ(table[2], 2u);
        // Sequence 1 is the second foreground, stored in the file as 2. Results below 10000 are
        // accepted here, so a nonzero code under that limit does not fail the test.
        Info fg2 = image_info(rp, 3, 1);
        ASSERT_LT(fg2.result, 10000) << fg2.result;
        // Positions are stored in inches and come back as pixels: 1.5 times 200 is 300, and 0.2
        // times 200 is 40.
        EXPECT_EQ(fg2.x, 300);
        EXPECT_EQ(fg2.y, 40);
        EXPECT_EQ(fg2.width, 100u);
        Info bg = image_info(rp, 1, 0);
        ASSERT_LT(bg.result, 10000);
        EXPECT_EQ(bg.width, 864u);
        EXPECT_EQ(bg.xres, 100u);
    }
    uint32_t mode = 0, coding = 0;
    int32_t present = 0;
    // The reader returns file positions, not values. They are used below as indexes into the
    // written bytes, which checks the stored fields directly.
    ASSERT_EQ(tfxReadGetModePositions(rf, &mode, &coding, &present), 0);
    ASSERT_EQ(present, 1);
    tfxClose(rf);
    // CodingMethods completed at close: uncompressed and T.6 (bits 0 and 3); ModeNumber 2.
    EXPECT_EQ(mem.u32(coding), 1u | 8u);
    EXPECT_EQ(mem.bytes.at(mode), 2u);
}
