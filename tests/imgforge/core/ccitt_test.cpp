// CCITT G3/G4 codec: exact codes of T.4 where they are short enough to write down, and
// otherwise independent judges: netpbm's pbmtog3/g3topbm for Group 3 one-dimensional, and
// libtiff (tiffcp and its fax decoder) for Group 3 two-dimensional and Group 4, in both
// directions, on generated pages and on the sample scans.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/ccitt.h"
#include "core/ccitt_decode.h"
#include "core/memory.h"
#include "qeng_ccitt.h"
#include "bilevel_pages.h"
#include "testsupport.h"

namespace {

using namespace bilevel;

// --- driving our codec -----------------------------------------------------------------

struct Sink {
    // Gathers the coded stream across drains; bytes still waiting in the codec's buffer join it
    // when encode() ends.
    Bytes out;
    // Storage the codec writes into through bufferStart. It is sized once before its address is
    // handed over, because a later resize could move it and leave the codec's pointers dangling.
    std::vector<std::uint8_t> buffer;
};

// Takes the count bytes waiting at bufferStart, then rewinds position and count so the codec can
// fill the same buffer again. Returning 1 reports that room was made; the suspension test below
// uses a drain that returns 0 for the opposite.
int drain_to_sink(QEngCCITTFax* f, void* user) {
    auto* sink = static_cast<Sink*>(user);
    sink->out.insert(sink->out.end(), f->bufferStart, f->bufferStart + f->count);
    f->position = f->bufferStart;
    f->count = 0;
    return 1;
}

enum Group { g3, g3_2d, g4 };

// Two-dimensional Group 3 is not a flag of its own: it is the Group 3 flag plus the 2D bit in
// groupOptions. Both fields are ORed, so flags set earlier, such as QENG_CCITT_DECODE or
// QENG_CCITT_NO_RTC, survive. Call it before QEngCCITTFaxInit, which refuses a codec with neither
// group set.
void set_group(QEngCCITTFax& f, Group g) {
    f.flags |= g == g4 ? QENG_CCITT_GROUP4 : QENG_CCITT_GROUP3;
    if (g == g3_2d) f.groupOptions |= QENG_CCITT_2D;
}

struct EncodeOptions {
    int group_options = 0;
    int flags = 0;
    // With unit 2 this gives a K factor of 4, so two-dimensional Group 3 codes one row in four
    // one-dimensionally unless a test chooses another resolution.
    int resolution = 300;
    int unit = 2;
    // Size in bytes of the buffer between codec and sink. Small values such as 1 or 7 force many
    // drains within one page.
    std::size_t out_buffer = 4096;
    int rows_per_call = 0;  // 0: all rows in one QEngCCITTProcess call
};

// Codes a page and returns the whole stream, by one QEngCCITTProcess call or, when rows_per_call
// is set, through the setup, pre, rows and post steps. Both ways must give the same bytes, which
// ChunkingDoesNotChangeTheResult checks.
Bytes encode(const Page& p, Group g, const EncodeOptions& o = {}) {
    QEngCCITTFax f{};
    f.width = p.width;
    f.height = p.height;
    f.bitsPerSample = 1;
    f.rowBytes = p.stride;
    f.resolution = o.resolution;
    f.resolutionUnit = o.unit;
    f.groupOptions = o.group_options;
    f.flags = o.flags;
    set_group(f, g);
    EXPECT_EQ(QEngCCITTFaxInit(&f), 1);
    Sink sink;
    sink.buffer.resize(o.out_buffer);
    f.bufferStart = f.position = sink.buffer.data();
    f.bufferSize = int(sink.buffer.size());
    f.drain = drain_to_sink;
    f.userData = &sink;
    // This path leaves the result of the call unchecked; the row count tested after the branches
    // shows whether the whole page was taken.
    if (o.rows_per_call == 0) {
        QEngCCITTProcess(&f, const_cast<std::uint8_t*>(p.bits.data()), int(p.bits.size()));
    } else {
        EXPECT_EQ(f.setupEncode(&f), 1);
        EXPECT_EQ(f.preEncode(&f), 1);
        for (int y = 0; y < p.height; y += o.rows_per_call) {
            // The last call gets what is left: 50 rows at 7 a call make seven calls of 7 and one
            // of 1.
            const int n = std::min(o.rows_per_call, p.height - y);
            // The drain makes room each time it is asked, so a call must take all n rows. A
            // smaller count would mean that the encoder had stopped early.
            EXPECT_EQ(f.encodeRows(&f, p.bits.data() + std::size_t(y) * p.stride, n * p.stride), n);
        }
        EXPECT_EQ(f.postEncode(&f), 1);
    }
    EXPECT_EQ(f.row, p.height);
    // Whatever was coded after the last drain is still in the buffer and has to be appended by
    // hand, or the stream would lose its tail.
    sink.out.insert(sink.out.end(), f.bufferStart, f.bufferStart + f.count);
    QEngCCITTClose(&f);
    return sink.out;
}

struct Decoded {
    Page page;
    int rows = 0;
    int flags = 0;
};

struct Source {
    // Borrowed, not owned: the stream must outlive the decoding, since the codec is given pointers
    // straight into it.
    const Bytes* data;
    std::size_t next = 0, step = 0;
};

// Hands over the next piece and returns its length, or 0 at the end of the stream. With 30 bytes
// and a step of 13 the pieces are 13, 13 and 4. Position and count are replaced, not extended, so
// bytes of an earlier piece that were still unread would be lost.
int supply_from_source(QEngCCITTFax* f, void* user) {
    auto* src = static_cast<Source*>(user);
    if (src->next >= src->data->size()) return 0;
    const std::size_t n = std::min(src->step, src->data->size() - src->next);
    f->position = const_cast<std::uint8_t*>(src->data->data()) + src->next;
    f->count = int(n);
    src->next += n;
    return int(n);
}

// How the coded bytes reach the decoder: all at once, pulled by the codec through its callback, or
// pushed by the caller each time a call returns suspended.
enum class Feed { whole, supply, between_calls };

// Decodes a stream: whole, through the supply callback in pieces of step bytes, or in
// pieces of step bytes handed over between calls that suspend, each call given room for
// rows_per_call rows (0: all rows still to come).
Decoded decode(const Bytes& stream, int w, int h, Group g, Feed feed = Feed::whole,
               std::size_t step = 0, int fill_order = 0, int rows_per_call = 0) {
    Decoded d;
    // The page starts out blank, so rows that are never decoded stay zero; the failure tests rely
    // on that.
    d.page = blank(w, h);
    QEngCCITTFax f{};
    f.width = w;
    f.height = h;
    f.bitsPerSample = 1;
    f.rowBytes = d.page.stride;
    f.flags = QENG_CCITT_DECODE;
    set_group(f, g);
    EXPECT_EQ(QEngCCITTFaxInit(&f), 1);
    f.fillOrder = fill_order;
    // A step of 0 stands for the whole stream. Left at 0, supply_from_source would hand over
    // pieces of no bytes and return 0, which means end of data.
    Source src{&stream, 0, step ? step : stream.size()};
    if (feed == Feed::whole) {
        f.position = const_cast<std::uint8_t*>(stream.data());
        f.count = int(stream.size());
        QEngCCITTProcess(&f, d.page.bits.data(), int(d.page.bits.size()));
    } else if (feed == Feed::supply) {
        f.supply = supply_from_source;
        f.userData = &src;
        QEngCCITTProcess(&f, d.page.bits.data(), int(d.page.bits.size()));
    } else {
        // No supply callback is set on this path, so the decoder cannot fetch data within a call.
        // It has to return with QENG_CCITT_SUSPENDED and pick up where it stopped once the next
        // piece is in place.
        EXPECT_EQ(f.setupDecode(&f), 1);
        auto give = [&] { return supply_from_source(&f, &src) > 0; };
        give();
        // The start of the stream may itself be spread over several pieces, so preDecode is
        // repeated while it suspends. The loop gives up on any other failure or when the stream
        // has run out.
        while (f.preDecode(&f) != 1) {
            if (!(f.flags & QENG_CCITT_SUSPENDED) || !give()) break;
        }
        int done = 0;
        // The guard keeps a faulty decoder from hanging the test. A useful pass takes in a new
        // piece, of which there are at most stream.size(), or yields rows, of which there are h,
        // so this bound is enough for a working one.
        for (std::size_t guard = 0; guard <= stream.size() + std::size_t(h) + 2 && done < h;
             ++guard) {
            // Limits the room offered to a call. With 12 rows to come and rows_per_call 5, calls
            // that fill their room are offered 5, 5 and 2.
            const int room = rows_per_call > 0 ? std::min(rows_per_call, h - done) : h - done;
            const int got = f.decodeRows(
                &f, d.page.bits.data() + std::size_t(done) * d.page.stride, room * d.page.stride);
            // A suspended call may still have finished some rows, so they are counted before the
            // flags are looked at; the next call then writes after them.
            done += got;
            if (done == h) break;
            if (f.flags & QENG_CCITT_SUSPENDED) {
                // With no data left the loop ends while the codec is still suspended, and the
                // caller finds that flag in the result.
                if (!give()) break;
            } else if (got < room) {
                break;  // failed: no more rows come
            }
        }
    }
    // The codec's own row count serves all three ways of feeding, as QEngCCITTProcess is not asked
    // for one here. Row and flags are copied before the codec is closed.
    d.rows = f.row;
    d.flags = f.flags;
    QEngCCITTClose(&f);
    return d;
}

// Compares each pair of codes that can occur in a row of one colour, the end-of-line code
// included. If one code began another, the decoder could not tell where a code word ends.
TEST(CcittTables, RunCodesFormOnePrefixFreeCodePerColour) {
    using namespace imgforge::ccitt;
    for (int colour = 0; colour < 2; ++colour) {
        std::vector<Code> all;
        for (auto c : colour ? black_terminating() : white_terminating()) all.push_back(c);
        for (auto c : colour ? black_makeup() : white_makeup()) all.push_back(c);
        for (auto c : extended_makeup()) all.push_back(c);
        all.push_back(Code{1, 12});  // EOL
        // 64 terminating codes for runs 0 to 63, 27 make-up codes for 64 to 1728, 13 extended ones
        // for 1792 to 2560, and the EOL: 105 codes for each colour.
        ASSERT_EQ(all.size(), 64u + 27u + 13u + 1u);
        for (std::size_t i = 0; i < all.size(); ++i) {
            // The value must fit its stated length, or the shifts below would compare the wrong
            // bits.
            ASSERT_LT(all[i].bits, 1u << all[i].len);
            for (std::size_t j = 0; j < all.size(); ++j) {
                // The shorter code is the one tested as a prefix, so pairs with a longer code i
                // are left to the turn where the roles are swapped. Codes of equal length are
                // compared whole, which also catches duplicates.
                if (i == j || all[i].len > all[j].len) continue;
                SCOPED_TRACE("colour " + std::to_string(colour) + " codes " + std::to_string(i) +
                             " and " + std::to_string(j));
                // Cuts the longer code to the length of the shorter. For 00110101 (white 0)
                // against 11011 (white 64), the shift by 3 leaves 00110, which differs from 11011.
                EXPECT_NE(all[j].bits >> (all[j].len - all[i].len), all[i].bits);
            }
        }
    }
}

// The decoders' tables give back every code word whatever bits follow it, through either
// half of a colour's split table; eleven zeros are an end-of-line code and a prefix that
// no code begins is refused.
TEST(CcittTables, LookupFindsEveryCodeWhateverFollows) {
    using namespace imgforge::ccitt;
    const DecodeTables& t = decode_tables();
    for (int colour = 0; colour < 2; ++colour) {
        const unsigned index_bits = colour ? black_index_bits : white_index_bits;
        struct Expect { Code c; int run; RunKind kind; };
        std::vector<Expect> all;
        // The run lengths are not stored with the codes: they follow from the order of the tables,
        // so r counts along, first 0 to 63 for the terminating codes.
        int r = 0;
        for (auto c : colour ? black_terminating() : white_terminating()) all.push_back({c, r++, RunKind::terminating});
        r = 64;
        // The expression steps r by 64 and yields its value before the step, so the 27 entries get
        // 64, 128 and so on up to 1728.
        for (auto c : colour ? black_makeup() : white_makeup()) all.push_back({c, (r += 64) - 64, RunKind::makeup});
        r = 1792;
        // The same stepping from 1792 gives the 13 extended codes, shared by both colours, the
        // runs 1792 to 2560.
        for (auto c : extended_makeup()) all.push_back({c, (r += 64) - 64, RunKind::makeup});
        // The look-up is expected to report an end of line from eleven zeros alone, with a length
        // of 11. The closing 1 is not part of the entry, because any number of fill zeros may come
        // before it.
        all.push_back({Code{0, 11}, 0, RunKind::eol});
        for (const Expect& e : all) {
            // Bits of the index that lie beyond the code word. They belong to whatever follows in
            // the stream and must not influence the entry found.
            const unsigned free_bits = index_bits - e.c.len;
            const std::uint32_t ones = (1u << free_bits) - 1;
            // Tries four fillings of the free bits: all zeros, all ones and the two alternating
            // patterns. A code that fills the whole index has no free bits, and the four then fall
            // together.
            for (std::uint32_t tail : {0u, ones, 0x5555u & ones, 0xAAAAu & ones}) {
                const std::uint32_t v = (std::uint32_t(e.c.bits) << free_bits) | tail;
                // Stands in for the bit reader: the look-up asks for the next k bits, and the
                // lambda returns the top k of the index_bits held in v. This lets the table choose
                // how many bits it looks at first.
                const RunEntry& got = t.run(colour, [v, index_bits](unsigned k) { return v >> (index_bits - k); });
                SCOPED_TRACE("colour " + std::to_string(colour) + " run " + std::to_string(e.run) + " tail " +
                             std::to_string(tail));
                EXPECT_EQ(got.kind, e.kind);
                EXPECT_EQ(got.len, e.c.len);
                EXPECT_EQ(got.run, e.run);
            }
        }
        // 000000001...: no code begins so.
        EXPECT_EQ(t.run(colour, [](unsigned k) { return 1u << (k - 9); }).kind, RunKind::invalid);
    }
    struct ModeCase { Code c; Mode mode; int delta; };
    // Seven-bit 0000001 opens an extension, and seven zeros are taken as the start of an
    // end-of-line code, since no coding mode begins with them.
    std::vector<ModeCase> modes = {{code_pass, Mode::pass, 0}, {code_horizontal, Mode::horizontal, 0},
                                   {Code{0x1, 7}, Mode::extension, 0}, {Code{0x0, 7}, Mode::eol, 0}};
    // The vertical codes are stored by offset plus 3: index 0 holds -3, index 3 holds 0 and index
    // 6 holds +3.
    for (int d = -3; d <= 3; ++d) modes.push_back({code_vertical[d + 3], Mode::vertical, d});
    for (const ModeCase& m : modes) {
        const unsigned free_bits = mode_index_bits - m.c.len;
        // The mode index is short enough to try every filling of the free bits, so each slot that
        // belongs to a listed code is checked.
        for (std::uint32_t tail = 0; tail < (1u << free_bits); ++tail) {
            const ModeEntry& got = t.mode[(std::uint32_t(m.c.bits) << free_bits) | tail];
            SCOPED_TRACE("mode code " + std::to_string(m.c.bits) + "/" + std::to_string(m.c.len));
            EXPECT_EQ(got.mode, m.mode);
            EXPECT_EQ(got.delta, m.delta);
            EXPECT_EQ(got.len, m.c.len);
        }
    }
}

TEST(CcittEncode, ExactCodesOfTheStandard) {
    struct Case {
        const char* what;
        int width;
        bool black;
        const char* bits;  // the first row's bits after the EOL
    };
    // A row opens with a white run, so a black row starts with the code for white 0. A make-up
    // code must be followed by a terminating one even when nothing is left, and runs above 2560
    // repeat the 2560 code: 5184 = 2560 + 2560 + 64 + 0.
    const Case cases[] = {
        {"all-white fax row: make-up 1728, white 0", 1728, false, "010011011 00110101"},
        {"2624 white: 2560, 64, 0", 2624, false, "000000011111 11011 00110101"},
        {"black row of 5: white 0, black 5", 5, true, "00110101 0011"},
        {"5184 white: 2560, 2560, 64, 0", 5184, false,
         "000000011111 000000011111 11011 00110101"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Page p = blank(c.width, 1);
        if (c.black)
            for (int x = 0; x < c.width; ++x) p.set(x, 0);
        EncodeOptions o;
        // Without the closing RTC only padding can follow the row, which the last check of this
        // loop needs.
        o.flags = QENG_CCITT_NO_RTC;
        const std::string got = bit_string(encode(p, g3, o));
        std::string want = std::string("000000000001") + c.bits;
        want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
        ASSERT_GE(got.size(), want.size());
        EXPECT_EQ(got.substr(0, want.size()), want);
        // The 1728 row takes 12 + 9 + 8 = 29 bits, so the bits that fill up its last byte must be
        // zeros.
        EXPECT_EQ(got.find('1', want.size()), std::string::npos) << "only padding follows";
    }
}

// The bits of a row's last byte past its width are no pixels: set or not, every coding of
// the page is the same.
TEST(CcittEncode, BitsPastTheWidthChangeNothing) {
    for (int w : {1, 7, 63, 65, 77, 130}) {
        const Page p = make_page(w, 23, unsigned(w));
        Page q = p;
        // For a width of 77 the remainder is 5 and the mask 0xFF >> 5 = 0x07 sets the last three
        // bits of each row. A width that is a multiple of 8 has no spare bits and would be left
        // alone.
        if (w % 8)
            for (int y = 0; y < q.height; ++y)
                q.bits[std::size_t(y + 1) * q.stride - 1] |= std::uint8_t(0xFF >> (w % 8));
        for (Group g : {g3, g3_2d, g4}) {
            SCOPED_TRACE("width " + std::to_string(w) + " group " + std::to_string(int(g)));
            EncodeOptions o;
            if (g == g3_2d) o.group_options = QENG_CCITT_2D;
            EXPECT_EQ(encode(q, g, o), encode(p, g, o));
        }
    }
}

TEST(CcittEncode, ClosingCodesAndFillBits) {
    const Page p = make_page(77, 9, 3);
    {
        SCOPED_TRACE("Group 4 ends with EOFB and a byte boundary");
        const std::string bits = bit_string(encode(p, g4));
        // EOFB is two EOL codes, each ending in a 1, and the padding is zeros. The last 1 of the
        // stream is therefore the last bit of EOFB, and the 24 bits up to it are the whole code.
        const std::size_t last_one = bits.rfind('1');
        ASSERT_NE(last_one, std::string::npos);
        EXPECT_EQ(bits.substr(last_one + 1 - 24, 24), "000000000001000000000001");
        // Fewer than eight zeros after the last 1 means that the stream was padded to the next
        // byte boundary and no further.
        EXPECT_LT(bits.size() - last_one - 1, 8u);
    }
    {
        SCOPED_TRACE("Group 3 ends with RTC: six EOLs");
        const std::string bits = bit_string(encode(p, g3));
        const std::size_t last_one = bits.rfind('1');
        std::string rtc;
        for (int i = 0; i < 6; ++i) rtc += "000000000001";
        EXPECT_EQ(bits.substr(last_one + 1 - rtc.size(), rtc.size()), rtc);
        EncodeOptions o;
        o.flags = QENG_CCITT_NO_RTC;
        const std::string bare = bit_string(encode(p, g3, o));
        // 72 bits are exactly 9 bytes, so the padding at the end is the same with and without RTC
        // and the difference in size is exact.
        EXPECT_EQ(bits.size() - bare.size(), 72u) << "six EOLs of 12 bits";
    }
    {
        SCOPED_TRACE("fill bits: every EOL of the rows ends on a byte boundary");
        EncodeOptions o;
        o.group_options = QENG_CCITT_FILLBITS;
        // RTC would add six more EOLs, which would spoil the count against the page height below.
        o.flags = QENG_CCITT_NO_RTC;
        const std::string bits = bit_string(encode(p, g3, o));
        int eols = 0;
        // The pattern is eleven zeros and a 1, so with fill zeros in front the match still falls
        // on the last eleven. A match at bit 4 ends at bit 16, on a byte boundary.
        for (std::size_t at = bits.find("000000000001"); at != std::string::npos;
             at = bits.find("000000000001", at + 1)) {
            // Only real EOLs: the row codes never hold eleven zeros in a row.
            EXPECT_EQ((at + 12) % 8, 0u) << "EOL at bit " << at;
            ++eols;
        }
        EXPECT_EQ(eols, p.height);
    }
}

TEST(CcittEncode, TwoDimensionalGroup3TagsAndKFactor) {
    using imgforge::ccitt::k_factor;
    // Unit 2 counts per inch. The centimetre cases are the same densities converted: 118 x 2.54 is
    // about 300 and gives 4, 59 x 2.54 is about 150 and gives 2.
    EXPECT_EQ(k_factor(300, 2), 4);
    EXPECT_EQ(k_factor(100, 2), 2);
    EXPECT_EQ(k_factor(150, 2), 2);
    EXPECT_EQ(k_factor(118, QENG_CCITT_UNIT_CM), 4);
    EXPECT_EQ(k_factor(59, QENG_CCITT_UNIT_CM), 2);
    // All-white rows: every row is one EOL, its tag, and a short code, so the tags can be
    // read at fixed places: 1D rows are EOL 1 + white 1728 (17 bits), 2D rows EOL 0 + V0.
    const Page p = blank(1728, 9);
    for (int resolution : {300, 100}) {
        EncodeOptions o;
        o.group_options = QENG_CCITT_2D;
        o.flags = QENG_CCITT_NO_RTC;
        o.resolution = resolution;
        const std::string bits = bit_string(encode(p, g3_2d, o));
        std::string tags;
        // Walks from EOL to EOL by computed steps: 12 bits of EOL, 1 tag bit, then 17 bits for a
        // one-dimensional row or 1 bit for V0. The walk stops where no EOL follows, so a row of
        // unexpected length shortens the tag string and fails the comparison.
        for (std::size_t at = 0; at + 13 <= bits.size() && bits.compare(at, 12, "000000000001") == 0;) {
            const char tag = bits[at + 12];
            tags += tag;
            at += 13 + (tag == '1' ? 17 : 1);
        }
        // A K factor of 4 makes rows 0, 4 and 8 one-dimensional (tag 1); a factor of 2 makes every
        // second row so. Nine rows show the pattern starting over in both cases.
        EXPECT_EQ(tags, resolution == 300 ? "100010001" : "101010101");
    }
}

TEST(CcittDecode, UncompressedModeExtension) {
    // Width 8, one row "black white black" then five whites, coded in uncompressed mode:
    // entry 0000001111, "1", "01", "000001" (five whites), exit "0000001" with tag 0.
    const Bytes stream = from_bits("0000001111 1 01 000001 0000001 0  000000000001 000000000001");
    const Decoded d = decode(stream, 8, 1, g4);
    EXPECT_EQ(d.rows, 1);
    EXPECT_EQ(d.flags & QENG_CCITT_FAILED, 0);
    // 0xA0 is 10100000: black, white, black and five whites.
    EXPECT_EQ(d.page.bits[0], 0xA0);
}

// --- round trips judged by independent coders -------------------------------------------

struct Shape {
    int width, height;
};
// Widths around 64 pixels too: the encoder scans a row a 64-pixel word at a time.
const Shape shapes[] = {{1, 1}, {31, 3}, {32, 4}, {33, 5}, {1, 7}, {63, 6}, {64, 9},
                        {65, 11}, {77, 19}, {129, 8}, {1728, 40}, {2501, 13}};

TEST(CcittInterop, OurGroup3OneDimensionalDecodesInG3topbm) {
    IMGF_REQUIRE_JUDGE("g3topbm");
    testsupport::TempDir dir;
    for (const auto& s : shapes) {
        for (int opts : {0, QENG_CCITT_FILLBITS}) {
            SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + " options " +
                         std::to_string(opts));
            const Page p = make_page(s.width, s.height, unsigned(s.width * 7 + s.height));
            EncodeOptions o;
            o.group_options = opts;
            // The RTC is left on here, as a stand-alone fax file has no other mark of where its
            // page ends.
            testsupport::write_file(dir / "in.g3", encode(p, g3, o));
            ASSERT_EQ(testsupport::run("g3topbm " + (dir / "in.g3").string() + " > " +
                                       (dir / "out.pbm").string() + " 2>/dev/null"),
                      0);
            Page back;
            ASSERT_TRUE(read_pbm(dir / "out.pbm", back));
            // g3topbm sizes the page by its widest row; a page whose rows are all short
            // of black would still be width-true because every row codes the full width.
            EXPECT_EQ(first_difference(back, p), "");
        }
    }
}

TEST(CcittInterop, Pbmtog3OutputDecodesThroughOurs) {
    IMGF_REQUIRE_JUDGE("pbmtog3");
    testsupport::TempDir dir;
    // pbmtog3 writes 1728-pixel fax rows; give it exactly that width.
    for (int h : {1, 60}) {
        SCOPED_TRACE("height " + std::to_string(h));
        const Page p = make_page(1728, h, unsigned(h));
        write_pbm(dir / "in.pbm", p);
        ASSERT_EQ(testsupport::run("pbmtog3 " + (dir / "in.pbm").string() + " > " +
                                   (dir / "out.g3").string() + " 2>/dev/null"),
                  0);
        const Bytes stream = testsupport::read_file(dir / "out.g3");
        for (auto feed : {Feed::whole, Feed::supply, Feed::between_calls}) {
            for (std::size_t step : {std::size_t(1), std::size_t(13)}) {
                // A whole feed does not use the step, so a second round would repeat the first.
                if (feed == Feed::whole && step != 1) continue;
                const Decoded d = decode(stream, 1728, h, g3, feed, step);
                EXPECT_EQ(d.rows, h);
                EXPECT_EQ(first_difference(d.page, p), "");
            }
        }
    }
}

TEST(CcittInterop, OurStripsDecodeInLibtiff) {
    IMGF_REQUIRE_JUDGE("tiffcp");
    quiet_libtiff();
    testsupport::TempDir dir;
    // The same coding is described twice: tiff_options go into the TIFF for libtiff to decode by,
    // and our_options steer our encoder. The two must agree, or libtiff would misread a correct
    // strip.
    struct Kind {
        const char* what;
        Group group;
        int compression, tiff_options, our_options;
    };
    const Kind kinds[] = {
        {"G4", g4, COMPRESSION_CCITTFAX4, 0, 0},
        {"G3 1-D", g3, COMPRESSION_CCITTFAX3, 0, 0},
        {"G3 1-D fill bits", g3, COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS, QENG_CCITT_FILLBITS},
        {"G3 2-D", g3_2d, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, QENG_CCITT_2D},
        {"G3 2-D fill bits", g3_2d, COMPRESSION_CCITTFAX3,
         GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS, QENG_CCITT_2D | QENG_CCITT_FILLBITS},
    };
    for (const auto& k : kinds) {
        for (const auto& s : shapes) {
            SCOPED_TRACE(std::string(k.what) + " " + std::to_string(s.width) + "x" +
                         std::to_string(s.height));
            const Page p = make_page(s.width, s.height, unsigned(s.width + s.height * 3));
            EncodeOptions o;
            o.group_options = k.our_options;
            o.out_buffer = 7;  // many drains, so buffer hand-over is judged too
            const std::string in = (dir / "ours.tif").string(), out = (dir / "plain.tif").string();
            // Our bytes go into the file as they are, so the pixels that tiffcp unpacks next come
            // from libtiff's decoder alone.
            ASSERT_TRUE(write_raw_tiff(in, s.width, s.height, k.compression, k.tiff_options,
                                       encode(p, k.group, o)));
            ASSERT_EQ(testsupport::run("tiffcp -c none " + in + " " + out + " 2>&1"), 0);
            Page back;
            ASSERT_TRUE(read_tiff_pixels(out, back));
            EXPECT_EQ(first_difference(back, p), "");
        }
    }
}

// The opposite direction: libtiff codes the page, the strip is taken out undecoded, and our
// decoder reads it.
TEST(CcittInterop, LibtiffStripsDecodeThroughOurs) {
    quiet_libtiff();
    testsupport::TempDir dir;
    struct Kind {
        const char* what;
        Group group;
        int compression, options;
    };
    const Kind kinds[] = {
        {"G4", g4, COMPRESSION_CCITTFAX4, 0},
        {"G3 1-D", g3, COMPRESSION_CCITTFAX3, 0},
        {"G3 2-D fill bits", g3_2d, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS},
    };
    for (const auto& k : kinds) {
        for (const auto& s : shapes) {
            SCOPED_TRACE(std::string(k.what) + " " + std::to_string(s.width) + "x" +
                         std::to_string(s.height));
            const Page p = make_page(s.width, s.height, unsigned(s.width * 5 + s.height));
            const std::string path = (dir / "theirs.tif").string();
            ASSERT_TRUE(write_coded_tiff(path, p, k.compression, k.options));
            Bytes strip;
            int compression = 0;
            bool min_is_black = false;
            ASSERT_TRUE(read_raw_strip(path, strip, compression, min_is_black));
            for (auto feed : {Feed::whole, Feed::between_calls}) {
                for (std::size_t step : {std::size_t(1), std::size_t(5)}) {
                    if (feed == Feed::whole && step != 1) continue;
                    // With a step of 1 the decoder runs dry after each byte, so it suspends inside
                    // code words as well as between them.
                    const Decoded d = decode(strip, s.width, s.height, k.group, feed, step);
                    EXPECT_EQ(d.rows, s.height);
                    EXPECT_EQ(first_difference(d.page, p), "");
                }
            }
        }
    }
}

TEST(CcittInterop, SampleScansBothWays) {
    const auto corpus = testsupport::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no sample scans";
    IMGF_REQUIRE_JUDGE("tiffcp");
    quiet_libtiff();
    testsupport::TempDir dir;
    for (const char* name : {"feyn.tif", "pageseg1.tif", "scots-frag.tif", "witten.tif"}) {
        const std::string path = (corpus / name).string();
        if (!std::filesystem::exists(path)) continue;
        SCOPED_TRACE(name);
        Page truth;
        ASSERT_TRUE(read_tiff_pixels(path, truth));
        Bytes strip;
        int compression = 0;
        bool min_is_black = false;
        ASSERT_TRUE(read_raw_strip(path, strip, compression, min_is_black));
        ASSERT_EQ(compression, COMPRESSION_CCITTFAX4);
        // The coded colours are the file's samples; libtiff's pixels were made black-is-1.
        Page coded = truth;
        // Inverting the bytes brings the pixels back to the sense in which the strip was coded, so
        // they can be compared directly with what our decoder gives.
        if (min_is_black)
            for (auto& b : coded.bits) b = std::uint8_t(~b);
        for (auto feed : {Feed::whole, Feed::between_calls}) {
            const Decoded d = decode(strip, truth.width, truth.height, g4, feed, 4093);
            EXPECT_EQ(d.rows, truth.height);
            EXPECT_EQ(first_difference(d.page, coded), "");
        }
        // And back: our G4 of the page, decoded by libtiff through tiffcp.
        EncodeOptions o;
        // Neither 97 rows nor 1000 bytes lines up with the page, so calls and drains end at
        // unrelated places in the stream.
        o.rows_per_call = 97;
        o.out_buffer = 1000;
        const Bytes ours = encode(coded, g4, o);
        EXPECT_LE(ours.size(), strip.size() + 16) << "no larger than the file's own G4";
        const std::string in = (dir / "ours.tif").string(), out = (dir / "plain.tif").string();
        ASSERT_TRUE(write_raw_tiff(in, truth.width, truth.height, COMPRESSION_CCITTFAX4, 0, ours));
        ASSERT_EQ(testsupport::run("tiffcp -c none " + in + " " + out + " 2>&1"), 0);
        Page back;
        ASSERT_TRUE(read_tiff_pixels(out, back));
        EXPECT_EQ(first_difference(back, coded), "");
    }
}

// --- streaming, bit order and failures --------------------------------------------------

TEST(CcittStreaming, ChunkingDoesNotChangeTheResult) {
    const Page p = make_page(1728, 50, 11);
    for (Group g : {g3, g3_2d, g4}) {
        SCOPED_TRACE("group " + std::to_string(int(g)));
        EncodeOptions base;
        // set_group sets this bit for g3_2d anyway; since the options are ORed, giving it twice
        // changes nothing.
        base.group_options = g == g3_2d ? QENG_CCITT_2D : 0;
        const Bytes whole = encode(p, g, base);
        // An output buffer of 1 byte needs a drain for each byte coded, the hardest case for a
        // code word that spans bytes.
        for (std::size_t out_buffer : {std::size_t(1), std::size_t(3), std::size_t(4096)})
            for (int rows_per_call : {1, 7}) {
                EncodeOptions o = base;
                o.out_buffer = out_buffer;
                o.rows_per_call = rows_per_call;
                EXPECT_EQ(encode(p, g, o), whole) << out_buffer << " " << rows_per_call;
            }
        const Decoded ref = decode(whole, p.width, p.height, g);
        // The whole-stream decode is checked against the page first, so that it can serve as the
        // reference for the pieces below.
        ASSERT_EQ(first_difference(ref.page, p), "");
        for (auto feed : {Feed::supply, Feed::between_calls})
            for (std::size_t step : {std::size_t(1), std::size_t(3), std::size_t(17)}) {
                const Decoded d = decode(whole, p.width, p.height, g, feed, step);
                EXPECT_EQ(d.rows, p.height);
                // Compares the raw bytes rather than the pixels, so the unused bits at the row
                // ends have to agree too.
                EXPECT_EQ(d.page.bits, ref.page.bits);
            }
    }
}

// libtiff's Group 3 one- and two-dimensional and Group 4 codings of the sample scans, fed
// in pieces that end anywhere in a row, from one byte up: every piece size gives the rows
// of the whole stream, every coding the same rows, and those are the pixels ImageMagick
// reads from the scan.
TEST(CcittStreaming, SampleScansInEveryPieceSize) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("tiffcp");
    IMGF_REQUIRE_JUDGE("compare");
    quiet_libtiff();
    testsupport::TempDir dir;
    struct Coding {
        const char* what;
        const char* tiffcp;
        Group group;
    };
    const Coding codings[] = {
        {"G3 1-D", "g3:1d", g3},
        {"G3 2-D", "g3:2d", g3_2d},
        {"G4", "g4", g4},
    };
    for (const char* name : {"feyn.tif", "pageseg1.tif", "scots-frag.tif", "witten.tif"}) {
        const std::string path = (testsupport::corpus_dir() / name).string();
        if (!std::filesystem::exists(path)) continue;
        Page first;  // the rows of the first coding, 1 black
        for (const Coding& c : codings) {
            SCOPED_TRACE(std::string(name) + ", " + c.what);
            const std::string coded = (dir / "coded.tif").string();
            // The huge rows-per-strip value puts the page into one strip, since a single strip is
            // read back and decoded as the whole page. The msb2lsb order matches the fill order 0
            // passed to decode.
            ASSERT_EQ(testsupport::run("tiffcp -f msb2lsb -r 1000000 -c " + std::string(c.tiffcp) +
                                       " " + path + " " + coded + " 2>&1"),
                      0);
            Bytes strip;
            int compression = 0;
            bool min_is_black = false;
            ASSERT_TRUE(read_raw_strip(coded, strip, compression, min_is_black));
            // Read for its width and height; the pixels that count come from our own decoder.
            Page size;
            ASSERT_TRUE(read_tiff_pixels(coded, size));
            const Decoded whole = decode(strip, size.width, size.height, c.group);
            ASSERT_EQ(whole.rows, size.height);
            for (std::size_t step : {std::size_t(1), std::size_t(7), std::size_t(32), std::size_t(4096)})
                for (auto feed : {Feed::supply, Feed::between_calls}) {
                    SCOPED_TRACE("pieces of " + std::to_string(step) +
                                 (feed == Feed::supply ? " supplied" : " between calls"));
                    // Fill order 0 and at most 5 rows a call. The row limit affects just the feed
                    // between calls, where calls now end for lack of room as well as for lack of
                    // data.
                    const Decoded d = decode(strip, size.width, size.height, c.group, feed, step, 0, 5);
                    EXPECT_EQ(d.rows, size.height);
                    // Neither flag may remain: a finished page is not a failed one, and the
                    // decoder must not still be asking for data.
                    EXPECT_EQ(d.flags & (QENG_CCITT_FAILED | QENG_CCITT_SUSPENDED), 0);
                    EXPECT_TRUE(d.page.bits == whole.page.bits);
                }
            Page black_is_1 = whole.page;
            if (min_is_black)
                for (auto& b : black_is_1.bits) b = std::uint8_t(~b);
            // The first coding sets the reference and the other two are compared with it. Each is
            // brought to black-is-1 beforehand, so differing photometric tags do not matter.
            if (first.bits.empty())
                first = black_is_1;
            else
                EXPECT_EQ(first_difference(black_is_1, first), "");
        }
        // Our rows as a PBM against ImageMagick's read of the scan.
        const std::string ours = (dir / "ours.pbm").string();
        write_pbm(ours, first);
        std::string ae;
        // ImageMagick prints the number of differing pixels to standard error, hence the
        // redirection. The printed count is the verdict, not the exit status.
        testsupport::run("compare -metric AE " + path + " " + ours + " null: 2>&1", &ae);
        EXPECT_EQ(ae, "0") << name << ": pixels that differ from ImageMagick's read";
    }
}

// An encoder whose room runs out keeps the coded row and goes on when room is given.
TEST(CcittStreaming, EncoderSuspendsWhenNoRoomAndResumes) {
    const Page p = make_page(300, 20, 5);
    const Bytes want = encode(p, g4);
    QEngCCITTFax f{};
    f.width = p.width;
    f.height = p.height;
    f.bitsPerSample = 1;
    f.rowBytes = p.stride;
    f.flags = QENG_CCITT_GROUP4;
    ASSERT_EQ(QEngCCITTFaxInit(&f), 1);
    // Eight bytes are far less than the page needs, so the encoder has to suspend again and again.
    std::uint8_t room[8];
    Bytes got;
    f.drain = [](QEngCCITTFax*, void*) { return 0; };  // never more room during a call
    // Does by hand between calls what a drain does within one: saves the bytes written, then
    // offers the same room again. The bytes must be copied before count is cleared. The first use
    // finds count at 0 and just sets up the buffer.
    auto refill = [&] {
        got.insert(got.end(), room, room + f.count);
        f.bufferStart = f.position = room;
        f.bufferSize = sizeof room;
        f.count = 0;
    };
    refill();
    ASSERT_EQ(f.setupEncode(&f), 1);
    ASSERT_EQ(f.preEncode(&f), 1);
    int done = 0, calls = 0;
    // The cap on calls is shared with the closing loop below and stops an encoder that suspends
    // for ever without progress.
    while (done < p.height && calls++ < 10000) {
        // Passes just the rows not yet taken. A row reported as taken must not be offered again,
        // even if some of its code is still waiting for room, or it would be coded twice.
        const int n = f.encodeRows(&f, p.bits.data() + std::size_t(done) * p.stride,
                                   (p.height - done) * p.stride);
        ASSERT_GE(n, 0);
        done += n;
        if (done < p.height) {
            ASSERT_TRUE(f.flags & QENG_CCITT_SUSPENDED);
            refill();
        }
    }
    // Closing needs room too, for the EOFB and any code still held back, so postEncode is repeated
    // with a fresh buffer until it reports 1.
    while (f.postEncode(&f) != 1 && calls++ < 10000) {
        ASSERT_TRUE(f.flags & QENG_CCITT_SUSPENDED);
        refill();
    }
    // Used a last time to collect the final bytes, not for the room it offers.
    refill();
    QEngCCITTClose(&f);
    EXPECT_EQ(got, want);
}

TEST(CcittStreaming, ReversedFillOrder) {
    const Page p = make_page(65, 9, 2);
    Bytes coded = encode(p, g4);
    // Reverses the bits within each byte and leaves the byte order alone, which is what fill order
    // 1 tells the decoder to undo.
    QEngReverseBits(coded.data(), int(coded.size()));
    const Decoded d = decode(coded, p.width, p.height, g4, Feed::between_calls, 3, 1);
    EXPECT_EQ(first_difference(d.page, p), "");
    unsigned char b[3] = {0x01, 0x80, 0x3C};
    // The return value points just past the last byte reversed. 0x01 and 0x80 turn into each
    // other, and 0x3C reads the same both ways.
    EXPECT_EQ(QEngReverseBits(b, 3), b + 3);
    EXPECT_EQ(b[0], 0x80);
    EXPECT_EQ(b[1], 0x01);
    EXPECT_EQ(b[2], 0x3C);
}

TEST(CcittFailure, TruncatedAndDamagedStreams) {
    const Page p = make_page(97, 12, 9);
    for (Group g : {g3, g3_2d, g4}) {
        EncodeOptions o;
        o.group_options = g == g3_2d ? QENG_CCITT_2D : 0;
        const Bytes whole = encode(p, g, o);
        // Cuts after every byte count from none to one less than the whole, so the end falls in
        // row data, in EOLs and in the closing code.
        for (std::size_t cut = 0; cut < whole.size(); ++cut) {
            SCOPED_TRACE("group " + std::to_string(int(g)) + " cut at " + std::to_string(cut));
            const Bytes part(whole.begin(), whole.begin() + std::ptrdiff_t(cut));
            const Decoded d = decode(part, p.width, p.height, g);
            // A cut inside the rows leaves the codec waiting for data, never done.
            if (d.rows < p.height) {
                EXPECT_TRUE(d.flags & QENG_CCITT_SUSPENDED);
            }
            // Rows reported as done must be right even in a cut stream: the decoder may stop early
            // but may not count a row that it has guessed.
            for (int y = 0; y < d.rows; ++y)
                for (int x = 0; x < p.width; ++x) ASSERT_EQ(d.page.black(x, y), p.black(x, y));
        }
    }
    // Group 4 has nowhere to resynchronise: a bad code fails the stream and the rows
    // after the fault stay zero.
    const Bytes bad = from_bits("1 1 0000001000 1");  // V0, V0, then an unknown extension
    // The two V0 codes give two blank rows. 0000001 then opens an extension whose type 000 is not
    // the 111 of uncompressed mode, so decoding fails before the page's four rows are complete.
    const Decoded d = decode(bad, 16, 4, g4);
    EXPECT_TRUE(d.flags & QENG_CCITT_FAILED);
    EXPECT_LT(d.rows, 4);
    EXPECT_TRUE(std::all_of(d.page.bits.begin(), d.page.bits.end(), [](auto b) { return b == 0; }));
    // A vertical code may not put a1 on a0 (a run of no pixels): row 1's VL1 would land on
    // the change at 4 that its V0 has just made.
    const Bytes on_a0 = from_bits(
        "001 1011 010 1"   // row 0: horizontal white 4 black 1, then V0 to the end
        "1 010 1");        // row 1: V0 to 4, VL1 back onto 4, V0 to the end
    // Row 0 changes colour at 4 and 5. In row 1, V0 sets a change at 4; the next reference change
    // is at 5, and VL1 moves it one left, back to 4, which would make a black run of no pixels.
    const Decoded dv = decode(on_a0, 16, 2, g4);
    EXPECT_TRUE(dv.flags & QENG_CCITT_FAILED);
    // Row 0 stays counted; the damaged row 1 does not.
    EXPECT_EQ(dv.rows, 1);
    // A run longer than the row is a damaged row in Group 3: the next row still decodes.
    const Bytes g3_long = from_bits(
        "000000000001 11011 00110101"   // row 0: white 64 in a 16-wide row
        "000000000001 01000 0011");     // row 1: white 11, black 5
    const Decoded d3 = decode(g3_long, 16, 2, g3);
    EXPECT_EQ(d3.flags & QENG_CCITT_FAILED, 0);
    // The damaged row is counted too, so the row after it lands in its proper place on the page.
    EXPECT_EQ(d3.rows, 2);
    // Two bytes a row: row 0 comes out blank, and in row 1 eleven whites and five blacks give 0x00
    // 0x1F.
    EXPECT_EQ(d3.page.bits, (Bytes{0, 0, 0x00, 0x1F}));
}

TEST(CcittFailure, SetupRefusalsAndOutOfMemory) {
    QEngCCITTFax f{};
    EXPECT_EQ(QEngCCITTFaxInit(nullptr), 0);
    EXPECT_EQ(QEngCCITTFaxInit(&f), 0) << "neither group";
    f.flags = QENG_CCITT_GROUP4 | QENG_CCITT_DECODE;
    f.width = 16;
    f.height = 1;
    // Init accepts this depth; the refusal comes from setupDecode, so callers have to check both
    // results.
    f.bitsPerSample = 8;
    ASSERT_EQ(QEngCCITTFaxInit(&f), 1);
    EXPECT_EQ(f.setupDecode(&f), 0) << "bits/sample 8";
    unsigned char row[2];
    // Rows asked for after a refused setup must give 0 instead of running on state that was never
    // prepared.
    EXPECT_EQ(f.decodeRows(&f, row, 2), 0);
    QEngCCITTClose(&f);
    // Close clears the pointer to the private state, which lets the second call find nothing left
    // to release.
    EXPECT_EQ(f.privateState, nullptr);
    QEngCCITTClose(&f);  // twice is harmless

    QEngCCITTFax g{};
    g.flags = QENG_CCITT_GROUP3;
    g.width = 100;
    g.height = 1;
    g.bitsPerSample = 1;
    // 100 pixels of one bit need 12.5 bytes, hence 13. The encoder would otherwise read the end of
    // each row from the next one.
    g.rowBytes = 12;  // fewer than 13
    ASSERT_EQ(QEngCCITTFaxInit(&g), 1);
    EXPECT_EQ(g.setupEncode(&g), 0);
    QEngCCITTClose(&g);

    // Makes the first, second, third and fourth allocation fail in turn. Init and setup together
    // are expected to make three, so the fourth failure is never reached and that round succeeds.
    // A change in the number of allocations has to be followed here. rowBytes stays 0 and is
    // accepted.
    for (long nth = 1; nth <= 4; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        QEngCCITTFax h{};
        h.flags = QENG_CCITT_GROUP4;
        h.width = 100;
        h.height = 1;
        h.bitsPerSample = 1;
        imgforge::memory_testing::fail_allocation(nth);
        const int init = QEngCCITTFaxInit(&h);
        // Setup is tried only after a successful init, since its function pointer need not be set
        // otherwise.
        const int setup = init ? h.setupEncode(&h) : 0;
        // Disarmed before anything else runs, so that a failure still pending cannot hit a later
        // allocation.
        imgforge::memory_testing::fail_allocation(0);
        EXPECT_EQ(init && setup, nth > 3);
        // Close is called in each round, so it has to cope with a codec whose init or setup
        // stopped half-way.
        QEngCCITTClose(&h);
    }
}

}  // namespace

// The coded bytes of the sample scans in each group, pinned: the streams libtiff decodes
// to the pages above (SampleScansBothWays) must not change by a bit when the codec's code
// tables or run spelling move. Each hash is FNV-1a 64 of the whole coded stream.
TEST(CcittEncode, SampleScanBytesArePinned) {
    const auto corpus = testsupport::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no sample scans";
    quiet_libtiff();
    struct Pin {
        const char* page;
        Group group;
        std::uint64_t fnv;
    };
    const Pin pins[] = {
        {"feyn.tif", g3, 0xe079c445cd50ef71},       {"feyn.tif", g3_2d, 0x32882fd57ab41fd7},
        {"feyn.tif", g4, 0xbff7adf754b247e0},       {"scots-frag.tif", g3, 0x2e652a4f97f5069f},
        {"scots-frag.tif", g3_2d, 0xd60063b73867dae0}, {"scots-frag.tif", g4, 0x54cdf558072355d3},
    };
    for (const Pin& pin : pins) {
        const std::string path = (corpus / pin.page).string();
        if (!std::filesystem::exists(path)) continue;
        SCOPED_TRACE(std::string(pin.page) + " group " + std::to_string(int(pin.group)));
        Page truth;
        ASSERT_TRUE(read_tiff_pixels(path, truth));
        EncodeOptions o;
        // The chunking does not affect the hash, as the stream is the same for any rows per call
        // and buffer size.
        o.rows_per_call = 97;
        o.out_buffer = 1000;
        // The page is coded with black as 1, as read_tiff_pixels delivers it, whatever sense the
        // file itself uses. The hash depends on that choice.
        const Bytes coded = encode(truth, pin.group, o);
        std::uint64_t h = 0xcbf29ce484222325ull;
        // Each byte is XORed in before the multiplication; the other order would give a different
        // hash. The product wraps modulo 2^64, which is well defined for unsigned integers.
        for (std::uint8_t b : coded) h = (h ^ b) * 0x100000001b3ull;
        // On a mismatch the message shows the new hash in hexadecimal, in the form used by the
        // table of pins.
        EXPECT_EQ(h, pin.fnv) << "0x" << std::hex << h;
    }
}
