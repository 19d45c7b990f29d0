// Tests of info fields: specifiers, field lists and offsets, typed access to a result
// record, and the transfer to and from a header's Info section.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "qeng_infofield.h"

namespace {

// Frees the list when the scope ends, which also covers a test that returns early from a failed
// ASSERT. The list stays null if nothing was built.
struct ListOwner {
    QEngInfoField** list = nullptr;
    ~ListOwner() { QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(list)); }
};

}  // namespace

TEST(InfoFields, Specifiers) {
    // size is the byte size of the whole field, count times 4 for i, 8 for f and 1 for c. A size
    // of 0 marks a letter that the single parser lets through but the list refuses.
    struct Case { const char* spec; int result; const char* name; char type; int count; int size; };
    // The count is the number times the length of the letter run, so "2ii" gives 4 and "fff" gives
    // 3. Zero and negative numbers count as 1. Mixed letters, a missing colon or a number too
    // large for int give -1. Quotes are dropped when they come as a pair; a single one is an
    // error, as is an empty pair.
    const Case cases[] = {
        {"hist:256i", 1, "hist", 'i', 256, 1024},
        {"mean:3f", 1, "mean", 'f', 3, 24},
        {"mean:fff", 1, "mean", 'f', 3, 24},
        {"label:8c", 1, "label", 'c', 8, 8},
        {"pair:2ii", 1, "pair", 'i', 4, 16},
        {"one:0i", 1, "one", 'i', 1, 4},
        {"neg:-4f", 1, "neg", 'f', 1, 8},
        {"bad:3q", 1, "bad", 'q', 3, 0},
        {"nocolon3i", -1, nullptr, 0, 0, 0},
        {"mixed:3if", -1, nullptr, 0, 0, 0},
        {"huge:99999999999i", -1, nullptr, 0, 0, 0},
        {"\"edge:f\"", 1, "edge", 'f', 1, 8},  // as an analysis stores it in its header
        {"\"red_trc:256i\"", 1, "red_trc", 'i', 256, 1024},
        {"edge:f\"", -1, nullptr, 0, 0, 0},
        {"\"\"", -1, nullptr, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        char* name = nullptr;
        char type = 0;
        int count = 0;
        ASSERT_EQ(QEngParseInfoField(c.spec, &name, &type, &count), c.result);
        if (c.result != 1) {
            // name was null before the call, so this shows that a refused specifier hands out no
            // string that would need freeing.
            EXPECT_EQ(name, nullptr);
            continue;
        }
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(count, c.count);
        qeng_internal_free(name);
        // The list parser takes a null-terminated array, so each specifier is run again as a list
        // of one.
        const char* specs[] = {c.spec, nullptr};
        ListOwner l;
        EXPECT_EQ(QEngParseInfoFields(specs, &l.list), c.size != 0 ? 1 : 0) << "an unknown letter fails";
        if (l.list != nullptr) {
            EXPECT_EQ(l.list[0]->size, c.size);
        }
    }
    // A null specifier gives 0, apart from the -1 for malformed text.
    EXPECT_EQ(QEngParseInfoField(nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(InfoFields, ListOffsetsAndRecordAccess) {
    ListOwner l;
    EXPECT_EQ(QEngAddInfoField(&l.list, "count", 'i', 2), 0);
    EXPECT_EQ(QEngAddInfoField(&l.list, "name", 'c', 5), 1);
    EXPECT_EQ(QEngAddInfoField(&l.list, "mean", 'f', 1), 2);
    EXPECT_EQ(QEngAddInfoField(&l.list, "odd", 'x', 1), -1);
    EXPECT_EQ(QEngAddInfoField(&l.list, "none", 'i', 0), -1);
    // Fields are packed without padding: two ints take 0 to 7, five characters 8 to 12, and the
    // double starts at 13. The total is 13 + 8 = 21.
    EXPECT_EQ(l.list[2]->offset, 13);
    EXPECT_EQ(QEngGetInfoFieldsTotal(l.list), 21);
    EXPECT_EQ(QEngFindInfoField(l.list, "MEAN"), 2);
    EXPECT_EQ(QEngFindInfoField(l.list, "missing"), -1);

    // The record is filled with a nonzero byte, so zeros that a setter fails to write cannot
    // appear by luck.
    std::vector<unsigned char> record(std::size_t(QEngGetInfoFieldsTotal(l.list)), 0xEE);
    QEngInfoField* count = l.list[0];
    QEngInfoField* name = l.list[1];
    QEngInfoField* mean = l.list[2];
    EXPECT_EQ(QEngSetInfoFieldInt(count, record.data(), 1, -7), 1);
    EXPECT_EQ(QEngSetInfoFieldInt(count, record.data(), 2, 1), -1) << "index equal to count";
    EXPECT_EQ(QEngSetInfoFieldInt(mean, record.data(), 0, 1), -1) << "wrong type";
    // Offset 13 is not a multiple of 8, so the accessors cannot rely on the double being aligned.
    EXPECT_EQ(QEngSetInfoFieldDouble(mean, record.data(), 0, 2.75), 1);  // at an odd offset
    EXPECT_EQ(QEngSetInfoFieldStr(name, record.data(), "ab"), 1);
    int v = 0;
    EXPECT_EQ(QEngGetInfoFieldInt(count, record.data(), 1, &v), 1);
    EXPECT_EQ(v, -7);
    EXPECT_EQ(QEngGetInfoFieldInt(count, record.data(), 2, &v), -1);
    // A null record gives 0, while a wrong index or type gives -1.
    EXPECT_EQ(QEngGetInfoFieldInt(count, nullptr, 0, &v), 0);
    double d = 0;
    EXPECT_EQ(QEngGetInfoFieldDouble(mean, record.data(), 0, &d), 1);
    EXPECT_EQ(d, 2.75);
    char* text = nullptr;
    EXPECT_EQ(QEngGetInfoFieldStr(name, record.data(), &text), 1);
    EXPECT_STREQ(text, "ab");
    qeng_internal_free(text);
    // Eight letters go into a field of five. The cut text fills bytes 8 to 12 with no room for a
    // terminator, so the getter has to add one to the string it returns.
    EXPECT_EQ(QEngSetInfoFieldStr(name, record.data(), "abcdefgh"), 1);
    EXPECT_EQ(QEngGetInfoFieldDouble(mean, record.data(), 0, &d), 1);
    EXPECT_EQ(d, 2.75) << "a long text is cut at the count, touching nothing after";
    EXPECT_EQ(QEngGetInfoFieldStr(name, record.data(), &text), 1);
    EXPECT_STREQ(text, "abcde");
    qeng_internal_free(text);
    EXPECT_EQ(QEngGetInfoFieldStr(count, record.data(), &text), -1);

    EXPECT_EQ(QEngRemoveInfoField(l.list, 1), 1);
    // Removal closes the gap: mean moves from 13 to 8, so a record laid out with the old offsets
    // no longer fits the list.
    EXPECT_EQ(l.list[1]->offset, 8);
    EXPECT_EQ(l.list[2], nullptr);
    EXPECT_EQ(QEngRemoveInfoField(l.list, -1), 0);
    EXPECT_EQ(QEngRemoveInfoField(l.list, 2), 0);

    auto* copy = reinterpret_cast<QEngInfoField*>(l.list[1]->head.copy(&l.list[1]->head));
    ASSERT_NE(copy, nullptr);
    // The copy has its own name string, so either field can be freed without harming the other.
    EXPECT_NE(copy->name, l.list[1]->name);
    EXPECT_EQ(copy->offset, 8);
    copy->head.free(&copy->head);
}

TEST(InfoFields, HeaderRoundTrip) {
    QEngGenericHeader g{};
    auto* h = reinterpret_cast<QEngHeaderStruct*>(&g);
    QEngInitGenericHeader(h);
    // Two entries from an earlier list. The new list overwrites field-0 in any case; field-7 lies
    // beyond it and vanishes only if the whole section is replaced.
    h->rest = QEHdrSetHeaderParam(h->rest, "Info", "field-0", "stale:1i");
    h->rest = QEHdrSetHeaderParam(h->rest, "Info", "field-7", "orphan:1i");
    const char* specs[] = {"area:2i", "centre:fff", "tag:4c", nullptr};
    ListOwner l;
    ASSERT_EQ(QEngParseInfoFields(specs, &l.list), 1);
    ASSERT_EQ(QEngWriteInfoFieldsToHdr(h, l.list), 1);
    // The written form is normalised: "fff" goes out as "3f".
    EXPECT_STREQ(QEHdrGetHeaderParam(h->rest, "Info", "field-1"), "centre:3f");
    EXPECT_EQ(QEHdrGetHeaderParam(h->rest, "Info", "field-7"), nullptr) << "the section is replaced";
    ListOwner back;
    ASSERT_EQ(QEngParseInfoFieldsFromHdr(h, &back.list), 1);
    ASSERT_EQ(QEngGetArraySize(reinterpret_cast<QEngArray>(back.list)), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(back.list[i]->name, l.list[i]->name);
        EXPECT_EQ(back.list[i]->type, l.list[i]->type);
        EXPECT_EQ(back.list[i]->count, l.list[i]->count);
        EXPECT_EQ(back.list[i]->offset, l.list[i]->offset);
    }
    // Offsets are not part of the text and are worked out again on reading: 2 * 4 + 3 * 8 = 32.
    EXPECT_EQ(back.list[2]->offset, 32);

    // One entry with an unknown letter makes the whole read fail; the three good fields before it
    // are not handed out.
    h->rest = QEHdrSetHeaderParam(h->rest, "Info", "field-3", "broken:2z");
    ListOwner bad;
    EXPECT_EQ(QEngParseInfoFieldsFromHdr(h, &bad.list), 0);
    EXPECT_EQ(bad.list, nullptr);
    EXPECT_EQ(QEngWriteInfoFieldsToHdr(nullptr, l.list), 0);
    // The header itself lives on the stack, so just its parameter list is freed.
    QEHdrFree(h->rest);
}

TEST(InfoFields, OutOfMemoryLeavesTheListWhole) {
    const char* specs[] = {"a:i", "b:2f", "c:3c", nullptr};
    bool completed = false;
    // One failure is placed ever later across both calls, parsing and then adding. The loop ends
    // once both get through.
    for (long n = 1; n < 50 && !completed; ++n) {
        ListOwner l;
        imgforge::memory_testing::fail_allocation(n);
        const int r = QEngParseInfoFields(specs, &l.list);
        const int added = r == 1 ? QEngAddInfoField(&l.list, "d", 'i', 1) : -1;
        imgforge::memory_testing::fail_allocation(0);
        if (r != 1) {
            EXPECT_EQ(l.list, nullptr);
            continue;
        }
        // A failed add must leave the three parsed fields as they were; a successful one returns
        // index 3 and makes four.
        EXPECT_EQ(QEngGetArraySize(reinterpret_cast<QEngArray>(l.list)), added == 3 ? 4 : 3);
        completed = added == 3;
    }
    EXPECT_TRUE(completed);
}

// A description the header cannot take fails the write: no header goes on without a field.
TEST(InfoFields, WriteOutOfMemoryFails) {
    const char* specs[] = {"a:i", "b:2f", "c:3c", "d:8i", nullptr};
    ListOwner l;
    ASSERT_EQ(QEngParseInfoFields(specs, &l.list), 1);
    bool completed = false, failed = false;
    for (long n = 1; n < 200 && !completed; ++n) {
        // Each round starts from a fresh header, so entries stored by an earlier round cannot be
        // counted.
        QEngGenericHeader g{};
        auto* h = reinterpret_cast<QEngHeaderStruct*>(&g);
        QEngInitGenericHeader(h);
        imgforge::memory_testing::fail_allocation(n);
        const int r = QEngWriteInfoFieldsToHdr(h, l.list);
        imgforge::memory_testing::fail_allocation(0);
        // Counts the fields that reached the header, because a return of 1 is acceptable only with
        // all four present.
        int stored = 0;
        for (int i = 0; i < 4; ++i)
            stored += QEHdrGetHeaderParam(h->rest, "Info", ("field-" + std::to_string(i)).c_str()) != nullptr;
        if (r == 1)
            EXPECT_EQ(stored, 4) << n;
        else
            failed = true;
        completed = r == 1 && stored == 4;
        QEHdrFree(h->rest);
    }
    EXPECT_TRUE(completed);
    // Both flags are needed: completed shows that the loop went past the last allocation, failed
    // that at least one round hit one.
    EXPECT_TRUE(failed) << "no allocation of the write was reached";
}
