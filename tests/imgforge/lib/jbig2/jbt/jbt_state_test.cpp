// The JBIG2 library's state: every result text against its table, the printers, the pool
// class map, and construction under an allocator that fails at each request in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "jbt_adt.h"
#include "jbt_image.h"
#include "jbt_state.h"
#include "jbt_test_support.h"

namespace {

using jbttest::CountingAlloc;
using jbttest::Reports;
using jbttest::StateFixture;

// Every row of the message table, typed in from the library's documentation.
const std::map<int, std::string>& message_table() {
    // The lambda fills the map once, on the first call; later calls return the same object, which
    // matters as the loop over all codes looks it up for each one.
    static const std::map<int, std::string> t = [] {
        std::map<int, std::string> m;
        const char* general[] = {
            "No error", "Unable to allocate memory", "Invalid parameter",
            "Internal error encountered, bummer", "Internal error encountered, bummer",
            "Internal error encountered, bummer", "Function is not implemented",
            "Buffer overflow", "Operator does not support images with this number of bits/pixel",
            "Angle parameter is larger in absolute value than operator can handle",
            "No on pixels in this source word", "Two objects should have been the same length",
            "Internal error", "Client's callback routine returned error",
            "Yield procedure signaled abort", "Error during decode", "Image is too wide",
            "Out of bounds error", "Error during read", "Error during write",
            "Reading/scanning early end found", "No image data found", "Illegal type",
            "Error during seek", "Illegal version", "Error during de/compression",
            "Bad file length", "Couldn't open data pipe", "Bytes per line not a multiple of 4",
            "Multiple image planes not supported", "Type not supported",
            "Desired number of tiles not supported", "Desired de/compression type not supported",
            "Desired frame size not supported", "Desired number of channels not supported",
            "Dimensions required to be equal", "Depths required to be equal",
            "Channels required to be equal"};
        // The position in the array is the code, so a row added or dropped in the middle would
        // shift all the texts after it.
        for (int i = 0; i < 38; ++i) m[i] = general[i];
        const char* wrapper[] = {
            "Out of bounds error", "No image data found", "Illegal type", "Illegal version",
            "Bytes per line not a multiple of 4", "Multiple image planes not supported",
            "Type not supported", "Error during de/compression",
            "Desired de/compression type not supported", "Desired frame size not supported",
            "Desired number of channels not supported", "Channels required to be equal",
            "Image Dimensions are incorrect", "Dimensions required to be equal",
            "Regression test failed", "Illegal reduction factor",
            "Image dimensions not correct ratio", "Desired expansion not supported",
            "Unexpected NULL pointer", "Fixed-length array is full", "Expected NULL pointer",
            "Pointer to pIPWState was NULL", "Pointer to pIPState was NULL"};
        // These start at 100, so "Unexpected NULL pointer" at index 18 is the code 118 that the
        // state tests expect for incomplete arguments.
        for (int i = 0; i < 23; ++i) m[100 + i] = wrapper[i];
        const char* pixr[] = {"PIXR: Incorrect byte order", "PIXR: Depth not supported",
                              "PIXR: Wrong number of channels", "PIXR: NULL PIXR",
                              "PIXR: Framed image required", "PIXR: Resolution not set",
                              "PIXR: Invalid colormap"};
        for (int i = 0; i < 7; ++i) m[1000 + i] = pixr[i];
        const char* file[] = {"Error during read", "Error during write", "Error during seek",
                              "Bad file length", "Couldn't open data pipe",
                              "Reading/scanning early end found",
                              "Desired number of tiles not supported",
                              "File is not CCITT Group 4", "TIFF strip not filled"};
        for (int i = 0; i < 9; ++i) m[2000 + i] = file[i];
        const char* dot[] = {
            "Invalid error code", "Unable to find center of glyph",
            "Unable to find direction of glyph", "Not enough glyphs horizontally",
            "Not enough glyphs vertically", "Expected glyph not found",
            "Expected glyph rectangle not found", "Unable to read data file",
            "Data file corrupted", "Insufficient synchronization bits found",
            "Rotation angle too large", "CRC incorrect", "Decode failed",
            "Unable to find vertical synch", "Containing rectangle too small", "Image too small",
            "Image rotated 90 degrees", "Image rotated 180 degrees", "Image rotated 270 degrees",
            "Rectangle supplied not found", "Invalid layout handle", "Invalid region handle",
            "invalid ECC level", "Occlusion already specified", "Occlusion size too small",
            "Occlusion spans rectangle", "Required rectangle larger than given dimensions",
            "Desired alignment not supported", "Required rectangle too large",
            "Client allocation region handle too small", "Invalid byte count",
            "Invalid glyph size", "Too many occlusions", "Occlusion not found",
            "Multiple non-contiguous regions in glyph", "Illegal glyph block dimensions"};
        // The prefix keeps 3000, "Dotweave: Invalid error code", apart from the plain "Invalid
        // error code" that unlisted codes give.
        for (int i = 0; i < 36; ++i) m[3000 + i] = std::string("Dotweave: ") + dot[i];
        for (int i = 0; i < 5; ++i) m[4000 + i] = "Internal error encountered, bummer";
        m[5000] = "Nothing found";
        m[5001] = "Not enough points";
        m[6000] = "Invalid rectangle count";
        const char* own[] = {
            "File not found", "Internal buffer overflow", "Error within Voveru",
            "Jbt assert failure", "Invalid command line", "Insufficient Memory",
            "Zedud! Internal consistency check failure", "ADT:  Null stack requested",
            "ADT:  Smaller stack requested",
            "ScanColor:  x and y resolutions differ;  can't scale background.",
            "ScanColor:  Call outside of initialization stage.",
            "ScanColor:  Call outside of find text stage.", "Jpeg6b : Corrupt input data. ",
            "Jpeg6b : Out of Memory error. ", "Jpeg6b : Not a JPEG file at all.",
            "Jpeg6b : File IO Error. ", "TIFF-FX dictionary limit of 5 has been reached"};
        // Two of these return in the tests below: 10003, the assert failure, from bad pool
        // requests, and 10005, insufficient memory, from the image constructors.
        for (int i = 0; i < 17; ++i) m[10000 + i] = own[i];
        // This range has gaps, so the codes are written out. Those left out, such as 11003, must
        // give the text for an invalid code.
        const std::pair<int, const char*> tiff[] = {
            {11000, "Qif: No error"}, {11001, "Qif: Unable to allocate memory"},
            {11002, "Qif: Invalid parameter"}, {11006, "Qif: Unsupported feature"},
            {11007, "Qif: Buffer overflow"}, {11012, "Qif: Internal Error"},
            {11014, "Qif: Client requested abort"}, {11018, "Qif: 0-page TIFF"},
            {11019, "Qif: File does not comform to TIFF"},
            {11020, "Qif: File does not comform to QIFF"},
            {11021, "Qif: Function called out-of-sequence"},
            {11022, "Qif: File not opened in BINARY/READ/WRITE"},
            {11023, "Qif: File format/data is corrupted"}};
        for (const auto& [code, text] : tiff) m[code] = text;
        return m;
    }();
    return t;
}

TEST(JbtMessages, EveryCodeAgainstTheTable) {
    EXPECT_EQ(message_table().size(), 151u);  // with the 7000-7999 row, 152 rows
    // The bounds run past both ends of the table, so the unlisted codes between and around the
    // ranges are checked as well as the listed ones.
    for (int code = -5; code < 14100; ++code) {
        // Codes from 12000 to 12999 take their text from the C runtime, as 12000 plus an errno
        // value; two of them are compared with strerror after the loop.
        if (code >= 12000 && code < 13000) continue;
        std::string expected;
        // The table is asked first, and the rules for -1 and the 13000 range apply only to codes
        // it lacks.
        auto it = message_table().find(code);
        if (it != message_table().end())
            expected = it->second;
        else if (code == -1)
            expected = "Undefined error";
        else if (code >= 13000 && code < 14000)
            expected = "Win32 error";
        else
            expected = "Invalid error code";
        ASSERT_STREQ(Jbt_getErrStr(code), expected.c_str()) << "code " << code;
    }
    EXPECT_STREQ(Jbt_getErrStr(12002), std::strerror(2));
    EXPECT_STREQ(Jbt_getErrStr(12000 + ENOMEM), std::strerror(ENOMEM));
    // The extreme values check that the range tests hold for codes far from any listed one.
    EXPECT_STREQ(Jbt_getErrStr(INT32_MAX), "Invalid error code");
    EXPECT_STREQ(Jbt_getErrStr(INT32_MIN), "Invalid error code");
}

// Runs the stream printer on a memory stream and returns what it wrote. The buffer and length are
// dependable only after a flush or close, so the stream is closed before the string is made, and
// the buffer is then the caller's to free.
std::string file_printed(int level, const char* format, const char* arg) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    Jbt_fileErrPrinter(f, level, format, arg);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

TEST(JbtMessages, Printers) {
    // The level picks the prefix: -3 gives "Report", -2 gives "Warning", and other values, -1
    // among them, give "Error" with the number. A null format still prints the prefix and the line
    // end.
    EXPECT_EQ(file_printed(-1, "%s", "a0 not equal to bpl"), "Error -1 -- a0 not equal to bpl\n");
    EXPECT_EQ(file_printed(-3, "page %s", "3"), "Report -- page 3\n");
    EXPECT_EQ(file_printed(-2, nullptr, nullptr), "Warning -- \n");
    Jbt_fileErrPrinter(nullptr, 1, "x");  // no stream: nothing

    char text[64];
    // Unlike the stream printer, the string printer adds no line end.
    Jbt_strErrPrinter(text, 118, "%s!", "null");
    EXPECT_STREQ(text, "Error 118 -- null!");

    // The printer takes one pointer to a capacity followed directly by the text, so the order of
    // these two members matters. The array is larger than the first capacity to leave room for
    // seeing an overrun.
    struct {
        uint32_t capacity;
        char text[16];
    } small{8, {}};
    // The fill makes a write beyond the stated capacity visible, since text[8] would no longer be
    // x.
    std::memset(small.text, 'x', sizeof small.text);
    // The capacity counts the terminator: of "Warning -- long message" only the seven characters
    // of "Warning" and the zero fit in 8.
    Jbt_safeStrErrPrinter(&small, -2, "%s", "long message");
    EXPECT_STREQ(small.text, "Warning");
    EXPECT_EQ(small.text[8], 'x');  // nothing past the capacity
    // "Report -- 42" needs 13 bytes with its terminator, so it fits in 16 uncut.
    small.capacity = 16;
    Jbt_safeStrErrPrinter(&small, -3, "%d", 42);
    EXPECT_STREQ(small.text, "Report -- 42");

    Reports r;
    JbtErrReporter rep{&r, Reports::printer};
    Jbt_w32ErrPrinter(&rep, 13005);
    Jbt_w32ErrPrinter(&rep, 12005);  // outside the range: nothing
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], "13005:");
}

TEST(JbtState, NullAndIncompleteArguments) {
    JbtAllocOps ops = CountingAlloc::ops();
    // An allocator table with one entry missing has to be refused as a whole, before a state is
    // made from it.
    ops.realloc = nullptr;
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    JbtState* st = nullptr;
    // The failure is told twice, by the return value 118 and by a line sent through the printer
    // and stream given in this same call, though no state comes into being.
    EXPECT_EQ(Jbt_initJbtState(&st, &ops, nullptr, f, Jbt_fileErrPrinter, 0, 0), 118);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, len), "Error 118 -- Unexpected NULL pointer\n");
    std::free(buf);
    EXPECT_EQ(st, nullptr);
    // Caller pools without an alloc function are incomplete in the same way.
    JbtPoolOps pools{nullptr, nullptr, Jbt_poolFree};
    EXPECT_EQ(Jbt_initJbtState(&st, nullptr, &pools, nullptr, nullptr, 0, 0), 118);
    EXPECT_EQ(Jbt_initJbtState(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0), 118);
    // A null state is an invalid parameter, 2, for the raster calls, while cleaning up a null
    // JbtState pointer counts as nothing to do and gives 0.
    EXPECT_EQ(Jbt_initIPWState(nullptr), 2);
    EXPECT_EQ(Jbt_cleanupIPWState(nullptr), 2);
    EXPECT_EQ(Jbt_initIPState(nullptr), 2);
    EXPECT_EQ(Jbt_cleanupIPState(nullptr), 2);
    EXPECT_EQ(Jbt_cleanupJbtState(nullptr), 0);
    EXPECT_EQ(Jbt_selectPools(nullptr, 0), 2);

    // The C runtime's allocator and pools, with the raster state made at once.
    ASSERT_EQ(Jbt_initJbtState(&st, nullptr, nullptr, nullptr, nullptr, 1, 0), 0);
    EXPECT_EQ(st->flags, JBT_STATE_OWNS_POOLS | JBT_STATE_DEFAULT_ALLOC);
    EXPECT_NE(st->ipwState, nullptr);
    // Initialising the raster state when it already exists succeeds.
    EXPECT_EQ(Jbt_initIPWState(st), 0);
    EXPECT_EQ(Jbt_cleanupIPWState(st), 0);
    EXPECT_EQ(st->ipwState, nullptr);
    // Cleanup takes the address of the pointer and sets it to null, so the caller keeps no stale
    // state.
    EXPECT_EQ(Jbt_cleanupJbtState(&st), 0);
    EXPECT_EQ(st, nullptr);
}

TEST(JbtPools, ClassMapAndBlocks) {
    // There are eight size classes, 0 to 7, and a number outside them gives all ones in place of a
    // size.
    EXPECT_EQ(Jbt_getPoolSize(8), ~0u);
    EXPECT_EQ(Jbt_getPoolSize(-1), ~0u);
    const unsigned sizes[] = {16, 32, 40, 48, 56, 64, 88, 256};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Jbt_getPoolSize(i), sizes[i]);

    StateFixture fx;
    ASSERT_NE(fx.st, nullptr);
    // The state made its own pools here, so poolData is the library's JbtPoolSet; with caller
    // pools it would be whatever the caller passed.
    auto* set = static_cast<JbtPoolSet*>(fx.st->poolData);
    // classMap holds pointers into the pools array, so the difference from its start is the index
    // of the pool that serves the class.
    auto pool_of = [&](int cls) { return static_cast<int>(set->classMap[cls] - set->pools); };
    // A class without a pool of its own goes to the next larger one in use: class 2, 40 bytes, is
    // served by pool 3 with 48, and classes 4 and 5, 56 and 64 bytes, by pool 6 with 88.
    const int default_map[] = {0, 1, 3, 3, 6, 6, 6, 7};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(pool_of(i), default_map[i]) << "class " << i;

    // A class-2 request is served by pool 3; the first one allocates a block of 1000.
    long before = CountingAlloc::live;
    void* a = nullptr;
    ASSERT_EQ(Jbt_poolAlloc(set, 2, &a), 0);
    EXPECT_EQ(CountingAlloc::live, before + 1);
    // The mask records the pool that owns the block, bit 3, and not the class that was asked for.
    EXPECT_EQ(set->inUseMask, 1u << 3);
    void* b = nullptr;
    // Class 3 shares pool 3 with class 2, so this object comes from the same block, right after
    // the first, and costs no new allocation.
    ASSERT_EQ(Jbt_poolAlloc(set, 3, &b), 0);
    EXPECT_EQ(static_cast<char*>(b) - static_cast<char*>(a), 48);  // pool 3's object size
    // b was taken as class 3 and is given back as class 2. That works because both classes map to
    // the same pool, whose free list then hands b out next.
    Jbt_poolFree(set, 2, b);
    void* c = nullptr;
    ASSERT_EQ(Jbt_poolAlloc(set, 2, &c), 0);
    EXPECT_EQ(c, b);  // reused from the free list
    EXPECT_EQ(CountingAlloc::live, before + 1);

    // Pool 0 gets blocks too; then only pool 7 is selected.
    void* d = nullptr;
    ASSERT_EQ(Jbt_poolAlloc(set, 0, &d), 0);
    // The mask 0x80 has only bit 7 set, but pools 0 and 3 already hold blocks and must stay
    // reachable for objects still to be freed.
    ASSERT_EQ(Jbt_selectPools(fx.st, 0x80), 0);
    // With pools 0, 3 and 7 left, class 1 moves up from pool 1 to pool 3, and classes 4 to 6 move
    // from pool 6 to pool 7.
    const int after[] = {0, 3, 3, 3, 7, 7, 7, 7};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(pool_of(i), after[i]) << "class " << i;

    // A class outside 0 to 7 or a null output is an assert failure, 10003, and not an out of
    // memory code.
    EXPECT_EQ(Jbt_poolAlloc(set, 8, &d), 10003);
    EXPECT_EQ(Jbt_poolAlloc(set, -1, &d), 10003);
    EXPECT_EQ(Jbt_poolAlloc(set, 0, nullptr), 10003);

    // Caller pools: selection is a no-op.
    JbtPoolOps ops{set, Jbt_poolAlloc, Jbt_poolFree};
    JbtState* st2 = nullptr;
    ASSERT_EQ(Jbt_initJbtState(&st2, nullptr, &ops, nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(Jbt_selectPools(st2, 0x01), 0);
    EXPECT_EQ(pool_of(1), 3);
    Jbt_cleanupJbtState(&st2);
}

// Walks a failure over every allocator request of body, from the first on, until body
// succeeds: each failure must give one of the codes and leave nothing allocated.
// Walks a failure over every allocator request of body, from the first on, until body
// succeeds: each failure must give one of the codes, hand nothing out and, once the state
// is gone (its pool blocks with it), leave nothing allocated.
template <class Body>
void walk_failures(const char* what, std::initializer_list<int> codes, Body body) {
    // n is the number of requests allowed before one fails. It grows by one each round, so the
    // loop reaches each request of body in order and ends when body no longer runs into the limit.
    for (long n = 0;; ++n) {
        // The cap ends the walk if body keeps failing for some other reason; without it the loop
        // would not stop.
        ASSERT_LT(n, 200) << what;
        // Taken before the state exists and compared after it is gone, so the state's own blocks
        // cancel out and only a leak remains.
        long base = CountingAlloc::live;
        int r;
        void* made = nullptr;
        {
            StateFixture fx;
            ASSERT_NE(fx.st, nullptr);
            // The limit starts after the fixture is built, so that body's requests alone are
            // counted, and is lifted before the fixture is destroyed.
            CountingAlloc::reset(n);
            r = body(fx.st, &made);
            CountingAlloc::reset();
        }
        EXPECT_EQ(CountingAlloc::live, base) << what << " leaks after failing at " << n;
        // This stands after the leak check, so the successful run must balance its allocations
        // too.
        if (r == 0) return;
        EXPECT_NE(std::find(codes.begin(), codes.end(), r), codes.end()) << what << " at " << n
                                                                         << ": " << r;
        EXPECT_EQ(made, nullptr) << what;
    }
}

TEST(JbtState, AllocatorFailingAtEachRequest) {
    // The second pass also builds the raster state during construction, so failures in that part,
    // and the undoing of the main state after them, are walked as well.
    for (int ipw = 0; ipw < 2; ++ipw) {
        for (long n = 0;; ++n) {
            ASSERT_LT(n, 100);
            // The state itself is under test here, so the limit is set before construction and no
            // fixture is used.
            CountingAlloc::reset(n);
            long base = CountingAlloc::live;
            JbtAllocOps ops = CountingAlloc::ops();
            JbtState* st = nullptr;
            int r = Jbt_initJbtState(&st, &ops, nullptr, nullptr, nullptr,
                                     static_cast<uint8_t>(ipw), 0);
            CountingAlloc::reset();
            if (r == 0) {
                Jbt_cleanupJbtState(&st);
                EXPECT_EQ(CountingAlloc::live, base);
                break;
            }
            EXPECT_EQ(r, 1) << "failing at " << n;
            // A failed construction must leave the output null and release whatever it got before
            // the failing request.
            EXPECT_EQ(st, nullptr);
            EXPECT_EQ(CountingAlloc::live, base) << "leak after failing at " << n;
        }
    }
    // Each constructor; the image ones give 10005 when the pixels or the row table fail.
    walk_failures("list", {1}, [](JbtState* st, void** out) {
        JbtAdtList* l = nullptr;
        int r = JbtAdt_liNew(&l, st);
        // When the add fails the list is not freed here; the leak check runs only after the state
        // and its pool blocks are gone.
        if (r == 0) r = JbtAdt_liAdd(l, st, nullptr);
        if (r == 0) JbtAdt_liFree(l);
        (void)out;
        return r;
    });
    walk_failures("hash table", {1}, [](JbtState* st, void** out) {
        JbtAdtHashTable* t = nullptr;
        int r = JbtAdt_htNew(&t, nullptr, nullptr, nullptr, nullptr, 0, st);
        void* e = nullptr;
        if (r == 0) r = JbtAdt_htAddToTable(t, st, &e);
        // If making the table worked and adding to it failed, t is set although r is not 0, and
        // the table still has to be freed.
        if (r == 0 || t) JbtAdt_htFree(t);
        (void)out;
        return r;
    });
    walk_failures("cache table", {1}, [](JbtState* st, void** out) {
        JbtAdtCacheTable* c = nullptr;
        int r = JbtAdt_ctNew(&c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 3, st);
        // The comma expressions run in order: the table is shown in out, freed, and out is cleared
        // again, so no pointer to freed memory is left in made.
        if (r == 0) *out = c, JbtAdt_ctFree(c), *out = nullptr;
        return r;
    });
    walk_failures("bit array", {1}, [](JbtState* st, void** out) {
        JbtAdtBitArray* a = nullptr;
        int r = JbtAdt_baNew(&a, 100, st);
        if (r == 0) JbtAdt_baFree(a);
        (void)out;
        return r;
    });
    walk_failures("priority queue", {1}, [](JbtState* st, void** out) {
        JbtAdtPQueue* q = nullptr;
        // The queue orders its elements by address. With the single null element added below, the
        // order itself plays no part.
        int r = JbtAdt_pqNew([](void* a, void* b) -> uint8_t { return a < b; }, st, &q);
        JbtAdtPQHandle* h = nullptr;
        if (r == 0) r = JbtAdt_pqAdd(q, nullptr, &h);
        // q stays null when the queue could not be made, and is set when only the add failed, so
        // the pointer and not r decides about freeing.
        if (q) JbtAdt_pqFree(q);
        (void)out;
        return r;
    });
    for (uint32_t type : {1u, 100u, 9u}) {
        // Two codes are accepted because the one returned depends on which request fails, as n
        // moves from the image record to its pixels and rows.
        walk_failures("image", {1, 10005}, [type](JbtState* st, void** out) {
            JbtImage* im = nullptr;
            int r = JbtImage_newOffset(st, type, 40, 7, 3, 5, &im);
            if (r == 0) JbtImage_free(im);
            (void)out;
            return r;
        });
    }
    walk_failures("wrap", {1, 10005}, [](JbtState* st, void** out) {
        // Static memory of 4 times 30 bytes, matching the sizes passed to the wrap call. It did
        // not come from the allocator, so unwrapping has to release the image and hand the pixels
        // back without freeing them.
        static unsigned char pixels[4 * 30];
        JbtImage* im = nullptr;
        int r = JbtImage_wrapAll(st, pixels, 1, 4, 30, 4, &im);
        void* data = nullptr;
        if (r == 0) JbtImage_unwrapAll(im, &data);
        (void)out;
        return r;
    });
}

}  // namespace
