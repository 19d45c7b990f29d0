// Tests of the header-manager table, the wrappers and the generic header structures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/lock.h"
#include "core/memory.h"
#include "memstream.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"

namespace {

using testsupport::MemStream;

// A createHeader method that a test can recognise by its address. The block comes zeroed, and
// release() passes its ownership to the caller, who frees it through the header's own free method.
int marker_create(QEngHeaderStruct** out) {
    auto g = imgforge::engine_calloc<QEngGenericHeader>();
    if (!g) return 0;
    *out = reinterpret_cast<QEngHeaderStruct*>(g.release());
    // The init runs before type is set, so nothing it stores can overwrite the 77.
    QEngInitGenericHeader(*out);
    (*out)->type = 77;
    return 1;
}

// Reports 0 and also writes null, so a test can see that a wrapper passes on both the result and
// the cleared pointer.
int failing_create(QEngHeaderStruct** out) {
    *out = nullptr;
    return 0;
}

// Creates the lock sections before each test and destroys them after it. The fixture does nothing
// else, so a test that changes rows of the manager table has to put them back itself.
class HdrManagers : public ::testing::Test {
protected:
    void SetUp() override { imgforge::lock_sections_create(); }
    void TearDown() override { imgforge::lock_sections_destroy(); }
};

}  // namespace

TEST_F(HdrManagers, BuiltInRowsAreFoundWithoutRegardToCase) {
    struct Case { const char* format; const char* version; int found; };
    const Case cases[] = {
        {"Internal", "2.1", 1}, {"INTERNAL", "2.0", 1}, {"pixelstream", "1.0-ASCII", 1},
        {"info", "1.0", 1},     {"image-ext", "1.0", 1}, {"pixr", "1.0", 1},
        {"internal", "2.2", 0}, {"internal", nullptr, 0}, {"tiff", "1.0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + (c.version ? c.version : "(null)"));
        QEHdrMethods m{};
        // The value 1 is never called. It is there so that a failed lookup has to write null
        // itself; a zeroed struct would pass the check below even if the lookup left it alone.
        m.toHeader = reinterpret_cast<decltype(m.toHeader)>(1);
        EXPECT_EQ(QEHdrGetManager_Str(c.format, c.version, &m), c.found);
        EXPECT_EQ(m.toHeader != nullptr, c.found == 1) << "no match clears the methods";
        if (c.found) {
            EXPECT_EQ(m.toStruct, nullptr) << "built-ins leave slots 1 to 4 empty";
        }
    }
}

// Replaces a built-in row, then adds rows until the table refuses one, and at the end undoes both.
TEST_F(HdrManagers, RegistrationReplacesAndFillsTheFreeRows) {
    // Kept for the last line of the test, which puts the built-in methods back; other tests look
    // up the internal format too.
    QEHdrMethods original{};
    ASSERT_EQ(QEHdrGetManager_Str("internal", "2.1", &original), 1);
    QEHdrMethods mine{};
    mine.createHeader = marker_create;
    QEHdrManager* row0 = nullptr;
    ASSERT_EQ(QEHdrRegisterManager("INTERNAL", "2.1", &mine, &row0), 1);
    QEHdrMethods got{};
    ASSERT_EQ(QEHdrGetManager_Str("internal", "2.1", &got), 1);
    EXPECT_EQ(got.createHeader, marker_create);
    // The row takes the whole new method set and does not merge it with the old one: mine has just
    // createHeader, so the former toHeader is gone.
    EXPECT_EQ(got.toHeader, nullptr);

    QEHdrManager* rows[5] = {};
    // The names come to 44 characters and are stored as 31. The digit that tells them apart is the
    // fourth character, so the rows still differ after the cut, and a lookup with the full 44
    // characters must still match.
    const std::string long_name(40, 'n');
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(QEHdrRegisterManager(("fmt" + std::to_string(i) + long_name).c_str(), "1", &mine,
                                       &rows[i]),
                  1);
    EXPECT_EQ(std::strlen(rows[0]->format), 31u) << "names are stored cut";
    // Four rows were free, so the fifth new name is refused with 0. Replacing a row, as above,
    // uses up none of them.
    EXPECT_EQ(QEHdrRegisterManager("fifth", "1", &mine, &rows[4]), 0);
    EXPECT_EQ(rows[4], nullptr);
    EXPECT_EQ(QEHdrGetManager_Str(("fmt2" + long_name).c_str(), "1", &got), 1);

    for (int i = 0; i < 4; ++i) EXPECT_EQ(QEHdrUnregisterManager(rows[i]), 1);
    EXPECT_EQ(QEHdrUnregisterManager(nullptr), 0);
    EXPECT_EQ(QEHdrGetManager_Str(("fmt2" + long_name).c_str(), "1", &got), 0);
    // The last argument may be null when the caller has no use for the row.
    ASSERT_EQ(QEHdrRegisterManager("internal", "2.1", &original, nullptr), 1);
}

TEST_F(HdrManagers, WrappersStoreTheMethodsAndRespectNoRead) {
    QEHdrMethods m{};
    ASSERT_EQ(QEHdrGetManager_Str("image-ext", "1.0", &m), 1);
    QEngHeaderStruct* s = nullptr;
    ASSERT_EQ(QEHdrCreateHeader(m, &s), 1);
    // The methods passed in are stored in the new structure, which is what lets later calls work
    // from the structure alone.
    EXPECT_EQ(s->methods.loadChunk, m.loadChunk);
    EXPECT_EQ(s->type, QENG_HDR_TYPE_IMAGE_EXT);

    MemStream in("frame bytes");
    QEngChunk chunk{};
    // With noRead set the call succeeds without work: the preset 42 stays and the stream position
    // remains 0.
    chunk.noRead = 1;
    chunk.lines = 42;
    EXPECT_EQ(QEHdrToChunk(m, s, &in.io, &chunk), 1);
    EXPECT_EQ(chunk.lines, 42);
    EXPECT_EQ(in.pos, 0u);

    // The structure's own method wins over the one passed.
    QEHdrMethods empty{};
    chunk.noRead = 0;
    // The stream is empty, so the load made by the stored method ends at once and marks the chunk
    // as the last.
    MemStream none;
    EXPECT_EQ(QEHdrToChunk(empty, s, &none.io, &chunk), 1);
    EXPECT_EQ(chunk.flags, QENG_CHUNK_LAST);
    s->free(s);

    QEHdrMethods failing{};
    failing.createHeader = failing_create;
    // s still holds the freed pointer here, so the null check that follows proves that the failing
    // call cleared it.
    EXPECT_EQ(QEHdrCreateHeader(failing, &s), 0);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(QEHdrCreateHeader(empty, &s), 0);
    EXPECT_EQ(QEHdrCreateHeader(m, nullptr), 0);
    EXPECT_EQ(QEHdrToHeader(empty, nullptr, &s), 0);
}

// Reading picks the manager from the format and version in the ID section, so a header lacking
// either, or naming an unregistered pair, gives 0 and no structure.
TEST_F(HdrManagers, ReadHeaderNeedsAManager) {
    struct Case { const char* what; std::string text; int result; };
    const Case cases[] = {
        {"unknown format", "[ID]\nformat: tiff\nversion: 1.0\n\n[End]\x0c\n", 0},
        {"no version", "[ID]\nformat: internal\n\n[End]\x0c\n", 0},
        {"not a header", "[Raster]\npixels: 3\n\n[End]\x0c\n", 0},
        {"internal", "[ID]\nformat: Internal\nversion: 2.1\n\n[End]\x0c\nrest", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemStream in(c.text);
        QEHdrMethods m{};
        QEngHeaderStruct* s = nullptr;
        EXPECT_EQ(QEHdrRead_Header(&in.io, &m, &s), c.result);
        EXPECT_EQ(s != nullptr, c.result == 1);
        if (s != nullptr) s->free(s);

        // The first read has consumed its stream, so the second form gets a fresh one over the
        // same text.
        MemStream again(c.text);
        unsigned char* bytes = nullptr;
        int length = 0;
        EXPECT_EQ(QEHdrNonDestructivRead_Header(&again.io, &bytes, &length, &m, &s), c.result);
        if (c.result == 1) {
            // Four characters are dropped because the text ends in "rest", which lies behind the
            // end mark and must not be among the returned bytes.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), std::size_t(length)),
                      c.text.substr(0, c.text.size() - 4)) << "the consumed bytes, mark included";
            s->free(s);
        }
        qeng_internal_free(bytes);
    }
}

TEST_F(HdrManagers, GenericHeadersCopyDeeplyAndFreeAsSmartArrays) {
    QEngHeaderStruct** headers = nullptr;
    ASSERT_EQ(QEngAllocHeaders(&headers, 3, sizeof(QEngGenericHeader)), 1);
    ASSERT_NE(headers[2], nullptr);
    // The array has one entry more than asked for, and that entry is null to end the list.
    EXPECT_EQ(headers[3], nullptr);
    QEngHeaderStruct& h = *headers[1];
    EXPECT_EQ(h.free, QEngGenericHeaderFree);
    h.dims[0] = 99;
    h.rest = QEHdrSetHeaderParam(h.rest, "Tags", "who", "me");
    QEngHeaderStruct* copy = h.copy(&h);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->dims[0], 99u);
    // Changing the copy's parameter must leave "me" in the original, which holds only if the
    // parameter list was duplicated and not shared.
    copy->rest = QEHdrSetHeaderParam(copy->rest, "Tags", "who", "you");
    EXPECT_STREQ(QEHdrGetHeaderParam(h.rest, "Tags", "who"), "me");
    copy->free(copy);
    EXPECT_EQ(QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(headers)), 1);
    EXPECT_EQ(QEngAllocHeaders(&headers, 2, 8), 0) << "items smaller than the common part";

    // Makes a later allocation fail on each round, until n lies beyond those the call needs and it
    // succeeds. The hook is switched off before anything is checked or freed, and a failed call
    // must leave a null list.
    for (long n = 1; n < 20; ++n) {
        imgforge::memory_testing::fail_allocation(n);
        const int r = QEngAllocHeaders(&headers, 3, sizeof(QEngGenericHeader));
        imgforge::memory_testing::fail_allocation(0);
        if (r == 1) {
            QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(headers));
            break;
        }
        EXPECT_EQ(headers, nullptr);
    }
}

TEST_F(HdrManagers, FillInBytesAndTotals) {
    struct Case {
        const char* what;
        int interleave;
        uint32_t parts, bits, pixels, alignment, min_chunk, pref_chunk;
        int line, total;
        uint32_t expect_min, expect_pref, first_bytes;
    };
    // Three 8-bit parts of 10 pixels make a 30-byte line, and with no chunk sizes given the
    // preferred chunk is 32 lines, 960. Given 100 and 800, the ratio of 8 lines is kept and
    // applied to the new 5-byte line: 40. A minimum above the preferred size, 10 against 5, falls
    // back to 32 lines: 6 * 32 = 192. Pixel interleave gives 15 bytes, aligned to 16.
    const Case cases[] = {
        {"three 8-bit parts", QENG_INTERLEAVE_SCANLINE, 3, 8, 10, 0, 0, 0, 30, 30, 30, 960, 10},
        {"keeps its lines per chunk", QENG_INTERLEAVE_SCANLINE, 1, 1, 33, 0, 100, 800, 5, 5, 5, 40, 5},
        {"pixel interleave", QENG_INTERLEAVE_PIXEL, 3, 8, 5, 4, 0, 0, 16, 16, 16, 512, 16},
        {"minimum above preferred", QENG_INTERLEAVE_SCANLINE, 1, 16, 3, 0, 10, 5, 6, 6, 6, 192, 6},
        {"frame interleave", QENG_INTERLEAVE_FRAME, 2, 8, 4, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader g{};
        auto* h = reinterpret_cast<QEngHeaderStruct*>(&g);
        h->interleave = c.interleave;
        h->imageParts = c.parts;
        for (uint32_t i = 0; i < c.parts; ++i) h->bitsPerSample[i] = c.bits;
        h->dims[0] = c.pixels;
        h->alignment = c.alignment;
        h->minimumChunk = c.min_chunk;
        h->preferredChunk = c.pref_chunk;
        EXPECT_EQ(QEngHeaderFillInBytes(h), c.line);
        EXPECT_EQ(QEngHeaderGetTotalBytes(h), c.total);
        EXPECT_EQ(h->minimumChunk, c.expect_min);
        EXPECT_EQ(h->preferredChunk, c.expect_pref);
        EXPECT_EQ(h->bytesPerLine[0], c.first_bytes);
    }
    // A part count of 40 is refused with -1 before any size is reported.
    QEngGenericHeader bad{};
    bad.imageParts = 40;
    EXPECT_EQ(QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&bad)), -1);
}
