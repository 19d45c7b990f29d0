// The compression-data stack: push and pop order and ownership, its text in the header
// section "Compression", and the trip of that text through a header on a stream.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/headers/compression_data.h"
#include "core/headers/hdr.h"
#include "core/memory.h"
#include "qeng_compdata.h"
#include "qeng_layout.h"

using imgforge::memory_testing::fail_allocation;

namespace {

// Owns one stack and releases it through the stack's own free function. A test that frees the data
// by hand must set the pointer to null, or the destructor frees it again.
struct Stack {
    QEngCompressionData* data = nullptr;
    ~Stack() {
        if (data != nullptr) data->free(data);
    }
};

// A header structure with only what the stack touches: rest and the compression code.
struct Header {
    // Value initialisation makes rest null, which is a header without fields. The setters return
    // the root, so their result must be stored back in rest for the destructor to free the right
    // tree.
    QEngHeaderStruct h{};
    ~Header() { QEHdrFree(h.rest); }
};

// One type serves as input to push and as expected result. A code of -1 marks an entry known by
// its name alone; entries with a code leave name null.
struct Entry { int code; const char* name; const char* parameters; };

// Walks from the top, so the latest push comes first. A null string prints as "-", which keeps it
// apart from an empty one: "base64()" ends in "|-|" and "base64" would end in "|-|-".
std::vector<std::string> describe(const QEngCompressionData* d) {
    std::vector<std::string> out;
    for (const QEngCompressionEntry* e = d->top; e != nullptr; e = e->next)
        out.push_back(std::to_string(e->code) + "|" + (e->name ? e->name : "-") + "|" +
                      (e->parameters ? e->parameters : "-"));
    return out;
}

// Uses the same format as the overload for a stack, so the two results compare directly and a
// mismatch prints readable text.
std::vector<std::string> describe(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const Entry& e : entries)
        out.push_back(std::to_string(e.code) + "|" + (e.name ? e.name : "-") + "|" +
                      (e.parameters ? e.parameters : "-"));
    return out;
}

}  // namespace

TEST(CompressionStack, PushPopGet) {
    Stack s;
    // ASSERT stops the test here on failure, because the next lines dereference the pointer.
    ASSERT_EQ(QEngCreateCompressionData(&s.data), 1);
    EXPECT_EQ(s.data->count, 0);
    ASSERT_EQ(QEngPushCompressionData(s.data, QENG_COMP_DEFLATE, "level=9"), 1);
    ASSERT_EQ(QEngPushNamedCompressionData(s.data, "mystery", nullptr), 1);
    ASSERT_EQ(QEngPushCompressionData(s.data, QENG_COMP_LZW, nullptr), 1);
    EXPECT_EQ(s.data->count, 3);

    int code = -7;
    const char* params = "x";
    // Depth counts from the top, starting at 0. After pushing deflate, "mystery" and LZW, deflate
    // lies at depth 2, and 3 is already out of range.
    ASSERT_EQ(QEngGetCompressionData(s.data, &code, &params, 2), 1);
    EXPECT_EQ(code, QENG_COMP_DEFLATE);
    EXPECT_STREQ(params, "level=9");
    EXPECT_EQ(QEngGetCompressionData(s.data, &code, &params, 3), 0);
    EXPECT_EQ(QEngGetCompressionData(s.data, &code, &params, -1), 0);

    // The copy is independent of the original.
    Stack copy;
    // Holding the copy in its own Stack means both are freed at the end of the test, which works
    // only when they share no memory.
    copy.data = s.data->copy(s.data);
    ASSERT_NE(copy.data, nullptr);
    EXPECT_EQ(copy.data->count, 3);
    EXPECT_EQ(describe(copy.data), describe(s.data));
    // This compares addresses, not texts. The middle entry is used because it is the one pushed
    // with a name.
    EXPECT_NE(copy.data->top->next->name, s.data->top->next->name);

    char* owned = nullptr;
    // Entries leave in reverse order of pushing. LZW was pushed without parameters, so the
    // returned string is null.
    ASSERT_EQ(QEngPopCompressionData(s.data, &code, &owned), 1);
    EXPECT_EQ(code, QENG_COMP_LZW);
    EXPECT_EQ(owned, nullptr);
    char* name = nullptr;
    // A null output pointer is accepted when the caller does not want that part.
    ASSERT_EQ(QEngPopNamedCompressionData(s.data, &name, nullptr), 1);
    EXPECT_STREQ(name, "mystery");
    // Popped strings belong to the caller and go back through qeng_internal_free. The string from
    // QEngGetCompressionData above is not freed, since its entry is still on the stack.
    qeng_internal_free(name);
    ASSERT_EQ(QEngPopCompressionData(s.data, &code, &owned), 1);
    EXPECT_STREQ(owned, "level=9");
    qeng_internal_free(owned);
    EXPECT_EQ(s.data->count, 0);

    // Popping an empty or a null stack reports nothing, successfully.
    code = 5;
    // A junk value that is not null, so the null checked below can only have been written by the
    // pop.
    owned = reinterpret_cast<char*>(&code);
    EXPECT_EQ(QEngPopCompressionData(s.data, &code, &owned), 1);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(owned, nullptr);
    // The variable name still holds the address freed above, so finding null afterwards proves
    // that the pop overwrote it.
    EXPECT_EQ(QEngPopNamedCompressionData(nullptr, &name, &owned), 1);
    EXPECT_EQ(name, nullptr);
    // Unlike pop, get on an empty stack fails, even at depth 0.
    EXPECT_EQ(QEngGetCompressionData(s.data, &code, nullptr, 0), 0);
    EXPECT_EQ(QEngPushCompressionData(nullptr, 1, nullptr), 0);
    EXPECT_EQ(QEngCreateCompressionData(nullptr), 0);

    // With one entry, depth 1 is beyond it.
    ASSERT_EQ(QEngPushCompressionData(s.data, QENG_COMP_JPEG, nullptr), 1);
    EXPECT_EQ(QEngGetCompressionData(s.data, &code, nullptr, 1), 0);
}

// Each case loads a text into a stack, then saves that stack into a fresh header. The saved text
// may differ from the input, because saving writes one blank between entries and none before a
// parenthesis.
TEST(CompressionStack, TextFormCases) {
    struct Case {
        const char* what;
        const char* text;
        std::vector<Entry> entries;  // top first
        const char* saved;           // the text written back
    };
    const Case cases[] = {
        {"two known names", "lzw deflate(level=9)",
         {{QENG_COMP_LZW, nullptr, nullptr}, {QENG_COMP_DEFLATE, nullptr, "level=9"}},
         "lzw deflate(level=9)"},
        {"nested parentheses", "jpeg(a(b)c) ascii85",
         {{QENG_COMP_JPEG, nullptr, "a(b)c"}, {QENG_COMP_ASCII85, nullptr, nullptr}},
         "jpeg(a(b)c) ascii85"},
        {"deeply nested, blanks inside", "fg(q=(75 (x) y) t=((())))",
         {{QENG_COMP_FG, nullptr, "q=(75 (x) y) t=((()))"}}, "fg(q=(75 (x) y) t=((())))"},
        {"an unknown name survives", "zstd(level=3) lzw",
         {{-1, "zstd", "level=3"}, {QENG_COMP_LZW, nullptr, nullptr}}, "zstd(level=3) lzw"},
        {"blanks and tabs between entries", " \tlzw \t deflate\t(x) ",
         {{QENG_COMP_LZW, nullptr, nullptr}, {QENG_COMP_DEFLATE, nullptr, "x"}}, "lzw deflate(x)"},
        {"a blank ends a name", "ccitt-g4 (k=0)", {{QENG_COMP_CCITT_G4, nullptr, "k=0"}}, "ccitt-g4(k=0)"},
        {"an unclosed parenthesis runs to the end", "lzw(a (b",
         {{QENG_COMP_LZW, nullptr, "a (b"}}, "lzw(a (b)"},
        {"empty parameters", "base64()", {{QENG_COMP_BASE64, nullptr, ""}}, "base64()"},
        {"a name of 63 characters", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         {{-1, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", nullptr}},
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Header hd;
        hd.h.rest = QEHdrSetHeaderParam(hd.h.rest, "Compression", "compressors", c.text);
        Stack s;
        ASSERT_EQ(QEngLoadCompressionData(&hd.h, &s.data), 1);
        // The first entry in the text becomes the top of the stack: "lzw deflate(level=9)" has LZW
        // on top.
        EXPECT_EQ(describe(s.data), describe(c.entries));
        EXPECT_EQ(s.data->count, static_cast<int32_t>(c.entries.size()));

        Header out;
        ASSERT_EQ(QEngSaveCompressionData(&out.h, s.data), 1);
        // An unclosed parenthesis is closed on the way out: "lzw(a (b" loads the parameters "a (b"
        // and is saved as "lzw(a (b)".
        EXPECT_STREQ(QEHdrGetHeaderParam(out.h.rest, "Compression", "compressors"), c.saved);
        // The header's code is that of the top entry, so the "zstd" case stores -1.
        EXPECT_EQ(out.h.compression, c.entries.front().code);
    }
}

TEST(CompressionStack, BadTextsAndEmptyStacks) {
    Header hd;
    Stack s;
    // A missing field is an empty stack.
    ASSERT_EQ(QEngLoadCompressionData(&hd.h, &s.data), 1);
    EXPECT_EQ(s.data->top, nullptr);
    // Freed by hand because the variable is reused for the next load; clearing it keeps the
    // destructor from freeing it twice.
    s.data->free(s.data);
    s.data = nullptr;

    // A name of 64 characters is no entry; nothing is copied past the limit.
    hd.h.rest = QEHdrSetHeaderParam(hd.h.rest, "Compression", "compressors",
                                    ("lzw " + std::string(64, 'n')).c_str());
    // The valid "lzw" before the long name does not help: one bad entry fails the whole text and
    // no partial stack is handed out.
    EXPECT_EQ(QEngLoadCompressionData(&hd.h, &s.data), 0);
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(QEngLoadCompressionData(nullptr, &s.data), 0);
    EXPECT_EQ(QEngLoadCompressionData(&hd.h, nullptr), 0);

    // Saving an empty stack removes the whole section, not only "compressors".
    hd.h.rest = QEHdrSetHeaderParam(hd.h.rest, "Compression", "other", "1");
    hd.h.rest = QEHdrSetHeaderParam(hd.h.rest, "Raster", "width", "3");
    // Set to a different code first, so the reset to QENG_COMP_UNCOMPRESSED below is visible.
    hd.h.compression = QENG_COMP_LZW;
    ASSERT_EQ(QEngCreateCompressionData(&s.data), 1);
    ASSERT_EQ(QEngSaveCompressionData(&hd.h, s.data), 1);
    EXPECT_EQ(hd.h.compression, QENG_COMP_UNCOMPRESSED);
    EXPECT_EQ(QEHdrCheckHeaderParam(hd.h.rest, "Compression", "other"), 0);
    EXPECT_STREQ(QEHdrGetHeaderParam(hd.h.rest, "Raster", "width"), "3");
    EXPECT_EQ(imgforge::hdr::write_string(hd.h.rest, nullptr), "[Raster]\nwidth: 3\n\n[End]\f\n");
    // A null stack saves like an empty one and succeeds; a null header is refused.
    ASSERT_EQ(QEngSaveCompressionData(&hd.h, nullptr), 1);
    EXPECT_EQ(QEngSaveCompressionData(nullptr, s.data), 0);

    // Saving replaces an earlier value.
    ASSERT_EQ(QEngPushCompressionData(s.data, QENG_COMP_DEFLATE, nullptr), 1);
    ASSERT_EQ(QEngSaveCompressionData(&hd.h, s.data), 1);
    ASSERT_EQ(QEngPushNamedCompressionData(s.data, "rle", "x)"), 1);  // unbalanced: kept as given
    ASSERT_EQ(QEngSaveCompressionData(&hd.h, s.data), 1);
    // The list has one element after two saves, which shows that the second save replaced the
    // field and did not append to it.
    char** list = nullptr;
    EXPECT_EQ(QEHdrGetHeaderList(hd.h.rest, "Compression", "compressors", &list), 1);
    QEHdrFreeList(&list);
    EXPECT_STREQ(QEHdrGetHeaderParam(hd.h.rest, "Compression", "compressors"), "rle(x)) deflate");
    // "rle" was pushed by name and lies on top, so the header gets -1 and not the deflate code
    // below it.
    EXPECT_EQ(hd.h.compression, -1);
}

// A coder pushes, the header goes over a stream, a decoder pops: parameter texts with
// nested parentheses, quotes, "#" and colons arrive as they left.
TEST(CompressionStack, NestedParametersCrossAStream) {
    Stack s;
    ASSERT_EQ(QEngCreateCompressionData(&s.data), 1);
    const std::vector<Entry> pushed = {
        {QENG_COMP_DEFLATE, nullptr, "level=9"},
        {QENG_COMP_JPEG, nullptr, "q=(75 (luma) 80) tables=\"std\" # not a comment: kept"},
        {-1, "custom", "((a)(b)) c"},
        {QENG_COMP_ASCII85, nullptr, nullptr},
    };
    // The code -1 selects the push by name; other entries go in by code.
    for (const Entry& e : pushed)
        ASSERT_EQ(e.code == -1 ? QEngPushNamedCompressionData(s.data, e.name, e.parameters)
                               : QEngPushCompressionData(s.data, e.code, e.parameters),
                  1);
    Header out;
    out.h.rest = QEHdrSetHeaderParam(out.h.rest, "ID", "format", "internal");
    // End is created before the Compression section on purpose, so that section lands behind it.
    out.h.rest = QEHdrSetHeaderParam(out.h.rest, "End", nullptr, nullptr);
    ASSERT_EQ(QEngSaveCompressionData(&out.h, s.data), 1);
    EXPECT_EQ(out.h.compression, QENG_COMP_ASCII85);
    // Needed before writing: the writer stops at End, so without this step the Compression section
    // would be lost.
    out.h.rest = QEHdrArrange(out.h.rest);
    const std::string bytes = imgforge::hdr::write_string(out.h.rest, nullptr);

    Header in;
    std::size_t used = 0;
    // "DATA" stands for image bytes after the header. The count of used bytes must equal the
    // header's length, so none of them is taken.
    ASSERT_EQ(imgforge::hdr::read_string(bytes + "DATA", &in.h.rest, &used), 1);
    EXPECT_EQ(used, bytes.size());
    Stack back;
    ASSERT_EQ(QEngLoadCompressionData(&in.h, &back.data), 1);
    // Reversed, because the last push is the first entry popped.
    std::vector<Entry> popped_expect(pushed.rbegin(), pushed.rend());
    EXPECT_EQ(describe(back.data), describe(popped_expect));
    for (const Entry& e : popped_expect) {
        int code = 0;
        char* params = nullptr;
        ASSERT_EQ(QEngPopCompressionData(back.data, &code, &params), 1);
        EXPECT_EQ(code, e.code);
        // EXPECT_STREQ treats two null pointers as equal, which covers the ascii85 entry without
        // parameters.
        EXPECT_STREQ(params, e.parameters);
        qeng_internal_free(params);
    }
}

// Each round lets a later allocation fail, until a round gets through without a failure. That way
// each allocation on the path is the failing one once.
TEST(CompressionStack, OutOfMemoryLeavesNothing) {
    Header hd;
    hd.h.rest = QEHdrSetHeaderParam(hd.h.rest, "Compression", "compressors",
                                    "lzw(a) zzz(b(c)) deflate");
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        // A junk address that is never dereferenced; it shows that a failed load sets the output
        // to null.
        QEngCompressionData* d = reinterpret_cast<QEngCompressionData*>(&hd);
        fail_allocation(nth);
        const int r = QEngLoadCompressionData(&hd.h, &d);
        // The copy runs while the failure is still armed. Once nth is past the allocations of the
        // load, the failure falls into the copy, which must return null and leave the original
        // with its three entries.
        QEngCompressionData* copy = r == 1 ? d->copy(d) : nullptr;
        // Disarmed before the checks, so that a pending failure cannot strike outside the code
        // under test.
        fail_allocation(0);
        if (r == 0) {
            EXPECT_EQ(d, nullptr);
            continue;
        }
        ASSERT_EQ(d->count, 3);
        if (copy != nullptr) {
            EXPECT_EQ(describe(copy), describe(d));
            copy->free(copy);
            d->free(d);
            break;
        }
        d->free(d);
        ASSERT_LT(nth, 50);
    }
    Stack s;
    ASSERT_EQ(QEngCreateCompressionData(&s.data), 1);
    ASSERT_EQ(QEngPushCompressionData(s.data, QENG_COMP_JPEG, "q=(1)"), 1);
    for (long nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        // A fresh header each round, with an older value in both the text and the code, so a
        // failed save can be seen to leave both alone.
        Header out;
        out.h.rest = QEHdrSetHeaderParam(out.h.rest, "Compression", "compressors", "lzw");
        out.h.compression = QENG_COMP_LZW;
        fail_allocation(nth);
        const int r = QEngSaveCompressionData(&out.h, s.data);
        fail_allocation(0);
        if (r == 1) {
            EXPECT_STREQ(QEHdrGetHeaderParam(out.h.rest, "Compression", "compressors"), "jpeg(q=(1))");
            EXPECT_EQ(out.h.compression, QENG_COMP_JPEG);
            break;
        }
        EXPECT_STREQ(QEHdrGetHeaderParam(out.h.rest, "Compression", "compressors"), "lzw");
        EXPECT_EQ(out.h.compression, QENG_COMP_LZW);
        ASSERT_LT(nth, 50);
    }
    // Both outputs null simply discards the entry. The stack is now empty, which the count checks
    // below rely on.
    QEngPopCompressionData(s.data, nullptr, nullptr);
    // A push with a name and parameters fails when its first, second or third allocation fails,
    // and the count stays 0 each time.
    for (long nth = 1; nth <= 3; ++nth) {
        fail_allocation(nth);
        const int r = QEngPushNamedCompressionData(s.data, "n", "p");
        fail_allocation(0);
        EXPECT_EQ(r, nth <= 3 ? 0 : 1);
        EXPECT_EQ(s.data->count, 0);
    }
}
