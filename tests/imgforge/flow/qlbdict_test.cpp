// Hints dictionaries: parsing, writing, searching, editing, free indices, renumbering and
// the two merges, on small dictionaries written as text.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qeng_memory.h"
#include "qeng_qlbdict.h"

namespace {

// Frees the chain from the page it is given, so a Dict has to hold the head. unique_ptr skips the
// deleter for null, so a parse that gives no dictionary needs no guard. Calls that may change the
// head get the raw pointer through release(), and the head they leave is put back under a Dict
// afterwards.
struct DictFree {
    void operator()(QLBDictPage* p) const { QLBDictFreePages(p); }
};
using Dict = std::unique_ptr<QLBDictPage, DictFree>;

Dict parse(const char* text) { return Dict(QEngParseQLBDict(text)); }

// The text belongs to the caller and goes back through qeng_internal_free, so it is copied before
// that. A null result becomes "<null>", which keeps it apart from the empty text expected for a
// dictionary whose pages have no tags.
std::string collapse(const QLBDictPage* d) {
    char* text = QEngCollapseQLBDict(d);
    if (text == nullptr) return "<null>";
    std::string s = text;
    qeng_internal_free(text);
    return s;
}

// Every page as "index:tags" with empty pages too, so pages without tags are seen.
std::string pages(const QLBDictPage* d) {
    std::string s;
    for (const QLBDictPage* p = d; p != nullptr; p = p->next) {
        // The back link of each following page is checked on the way. The marker equals none of
        // the expected strings, so a bad link fails the comparison. The head's own previous
        // pointer is not looked at here.
        if (p->next != nullptr && p->next->previous != p) return "<broken links>";
        s += std::to_string(p->index) + ":";
        for (const QLBDictTag* t = p->tags; t != nullptr; t = t->next) {
            s += t->name;
            // Values follow the name after commas, without brackets: b(3,0,-4) prints as b,3,0,-4.
            for (const QLBDictValue* v = t->values; v != nullptr; v = v->next) s += "," + std::to_string(v->value);
            if (t->next != nullptr) s += " ";
        }
        s += ";";
    }
    return s;
}

struct ParseCase {
    const char* what;
    const char* text;
    const char* pages;    // null: no dictionary
    // Not looked at when pages is null. It can be shorter than pages, since pages without tags are
    // not written.
    const char* written;
};
// In the separators case the digits 1 and 2 join to index 12 across the space, plus signs and
// white space split tags, and the list after the tab still belongs to b. The blank item between
// commas reads as 0, and so does d(). In the broken cases what was finished is kept: "[1;a(1,2]"
// keeps the 1, which a comma ended, and loses the 2.
const ParseCase parse_cases[] = {
    {"two pages", "[0;HalftoneDot.user0][255;HalftoneDot.user1]", "0:HalftoneDot.user0;255:HalftoneDot.user1;",
     "[0; HalftoneDot.user0][255; HalftoneDot.user1]"},
    {"written form", "[5; Function.Text(1,2) Color.Black]", "5:Function.Text,1,2 Color.Black;",
     "[5; Function.Text(1,2) Color.Black]"},
    {"same index twice", "[3;a][3;b]", "3:a b;", "[3; a b]"},
    {"junk ends the parse", "[1;x] junk [2;y]", "1:x;", "[1; x]"},
    {"index order", "[9;a] [2;b]\t[4;c]", "2:b;4:c;9:a;", "[2; b][4; c][9; a]"},
    {"separators", "[ 1 2 ; a+b\t(3 , ,-4)c++d()]", "12:a b,3,0,-4 c d,0;", "[12; a b(3,0,-4) c d(0)]"},
    {"no digits", "[x;a]", "0:a;", "[0; a]"},
    {"signed head", "[-3;a]", "0:a;", "[0; a]"},
    {"empty page", "[4;][5;e]", "4:;5:e;", "[5; e]"},
    {"no closing bracket", "[4;a][5;b", "4:a;5:;", "[4; a]"},
    {"no semicolon", "[4;a][5", "4:a;", "[4; a]"},
    {"values before a tag", "[1;(1,2)a]", "1:;", ""},
    {"open value list", "[1;a(1,2]", "1:a,1;", "[1; a(1)]"},
    {"huge numbers", "[99999999999;a(99999999999,-99999999999)]", "2147483647:a,2147483647,-2147483648;",
     "[2147483647; a(2147483647,-2147483648)]"},
    {"nothing", "", nullptr, ""},
    {"no page", "junk", nullptr, ""},
};

TEST(QLBDict, Parse) {
    for (const ParseCase& c : parse_cases) {
        SCOPED_TRACE(c.what);
        Dict d = parse(c.text);
        // Compared before pages() is used, because pages(nullptr) would give an empty string and
        // hide the difference between no dictionary and an empty one.
        if (c.pages == nullptr) {
            EXPECT_EQ(d, nullptr);
            continue;
        }
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(pages(d.get()), c.pages);
        EXPECT_EQ(collapse(d.get()), c.written);
    }
    // Names and numbers are cut to 127 characters.
    const std::string long_name(300, 'n');
    // The number is cut to 127 ones, still far beyond an int, so it ends at the upper limit of
    // 2147483647.
    Dict d = parse(("[1;" + long_name + "(" + std::string(200, '1') + ")]").c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(d->tags->name), std::string(127, 'n'));
    EXPECT_EQ(d->tags->values->value, 2147483647);
    EXPECT_EQ(QEngParseQLBDict(nullptr), nullptr);
    EXPECT_EQ(QEngCollapseQLBDict(nullptr), nullptr);
    EXPECT_EQ(QEngCollapseQLBDictPage(nullptr), nullptr);
    // A page without tags still exists and has an index, but its own text is null, while the text
    // of a whole dictionary of such pages is empty.
    Dict empty = parse("[4;]");
    EXPECT_EQ(QEngCollapseQLBDictPage(empty.get()), nullptr);
    EXPECT_EQ(QEngGetIndexQLBDictPage(empty.get()), 4);
    EXPECT_EQ(QEngGetIndexQLBDictPage(nullptr), -1);
}

struct FindCase {
    int mode;
    const char* query;
    int found;  // page index, -1 none
};
// Page 7 holds the values 4 and 9. A range query hits when a stored value lies within its bounds:
// 3 to 5 takes in 4, 5 to 6 takes in neither. One value is a range of itself, and 12,9 works as 9
// to 12. Exact ignores the order of values and the case of names but needs the same set, so F.t(4)
// misses. Several tags must be on one page together. Mode 5 gives the first page even for a name
// the dictionary lacks.
const FindCase find_cases[] = {
    {QLBDICT_MATCH_RANGE, "F.t(3,5)", 7},   {QLBDICT_MATCH_RANGE, "F.t(5,6)", -1},
    {QLBDICT_MATCH_RANGE, "F.t(10,12)", -1}, {QLBDICT_MATCH_RANGE, "F.t", 7},
    {QLBDICT_MATCH_RANGE, "F.t(9)", 7},      {QLBDICT_MATCH_RANGE, "F.t(8)", -1},
    {QLBDICT_MATCH_RANGE, "F.t(12,9)", 7},   {QLBDICT_MATCH_EXACT, "F.t(4,9)", 7},
    {QLBDICT_MATCH_EXACT, "f.T(9,4)", 7},    {QLBDICT_MATCH_EXACT, "F.t(4)", -1},
    {QLBDICT_MATCH_EXACT, "F.t(4,5)", -1},   {QLBDICT_MATCH_EXACT, "F.t", -1},
    {QLBDICT_MATCH_NAME, "F.t(1)", 7},       {QLBDICT_MATCH_NAME, "F.t", 7},
    {QLBDICT_MATCH_NAME, "G.t", -1},         {QLBDICT_MATCH_NAME, "", -1},
    {QLBDICT_MATCH_NAME, "G.u", 8},          {QLBDICT_MATCH_EXACT, "G.u H.v", -1},
    {QLBDICT_MATCH_EXACT, "G.u G.w", 8},     {QLBDICT_MATCH_NAME, "G.u+H.v", -1},
    {5, "anything", 7},
};

TEST(QLBDict, Find) {
    Dict d = parse("[7;F.t(4,9)][8;G.u G.w]");
    for (const FindCase& c : find_cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.query);
        const QLBDictPage* p = QEngFindQLBDictPage(d.get(), c.mode, c.query);
        EXPECT_EQ(p != nullptr ? p->index : -1, c.found);
    }
}

TEST(QLBDict, FreeIndex) {
    // Without a dictionary the first index offered is 1, not 0.
    EXPECT_EQ(QEngFindFreeQLBDictPage(nullptr), 1);
    // The temporary Dict lives until the end of the full expression, so the pointer stays valid
    // during the call.
    EXPECT_EQ(QEngFindFreeQLBDictPage(parse("[1;a][2;b][4;c]").get()), 3);
    EXPECT_EQ(QEngFindFreeQLBDictPage(parse("[1;a][2;b][3;c]").get()), 4);
    // A page without tags counts as free, so its index 2 is offered although the page is in the
    // list.
    EXPECT_EQ(QEngFindFreeQLBDictPage(parse("[1;a][2;]").get()), 2);
    // Page 0 counts as a step of the walk: the index after it is never offered first.
    EXPECT_EQ(QEngFindFreeQLBDictPage(parse("[0;a][1;b]").get()), 3);
    EXPECT_EQ(QEngFindFreeQLBDictPage(parse("[0;][1;b]").get()), 3);
}

TEST(QLBDict, EditAndLinks) {
    Dict d = parse("[2;a b(1) A c]");
    // Mode 0 removes the named tags whatever their case: a takes out both a and A, and b(1) stays
    // with its value.
    EXPECT_EQ(QEngModifyQLBDictPage(d.get(), 0, "a+c"), 1);
    EXPECT_EQ(pages(d.get()), "2:b,1;");
    // Mode 1 appends the tags after those already on the page. Blank text gives 0, while the
    // unknown mode 7 gives 1 and leaves the page as it was.
    EXPECT_EQ(QEngModifyQLBDictPage(d.get(), 1, "x(5,6) y"), 1);
    EXPECT_EQ(pages(d.get()), "2:b,1 x,5,6 y;");
    EXPECT_EQ(QEngModifyQLBDictPage(d.get(), 1, "  "), 0);
    EXPECT_EQ(QEngModifyQLBDictPage(d.get(), 7, "z"), 1);
    EXPECT_EQ(pages(d.get()), "2:b,1 x,5,6 y;");

    Dict more = parse("[1;p][3;q][5;r]");
    // Removing and inserting can change the head, so the chain is held by a raw pointer until the
    // reset below.
    QLBDictPage* first = more.release();
    QLBDictPage* three = QEngLookupQLBDictPage(first, 3);
    // The page is unlinked but not freed, so it can be read and inserted again later.
    first = QEngRemoveQLBDictPage(first, three);
    EXPECT_EQ(three->next, nullptr);
    EXPECT_EQ(three->previous, nullptr);
    EXPECT_EQ(pages(first), "1:p;5:r;");
    QLBDictPage* one = first;
    // Removing the head makes the following page the new head, which is why the result has to be
    // stored.
    first = QEngRemoveQLBDictPage(first, one);
    EXPECT_EQ(pages(first), "5:r;");
    // The index is changed while the page is out of the list. Insertion goes by index, so 9 lands
    // behind 5, and page 1 then becomes the head again.
    three->index = 9;
    first = QEngInsertQLBDictPage(first, three);
    first = QEngInsertQLBDictPage(first, one);
    first = QEngInsertQLBDictPage(first, nullptr);
    EXPECT_EQ(pages(first), "1:p;5:r;9:q;");
    EXPECT_EQ(QEngSizeOfQLBDict(first), 3);
    more.reset(first);

    Dict copy(QLBDictCopyPages(more.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->previous, nullptr);
    EXPECT_EQ(pages(copy.get()), pages(more.get()));
    // The object head copies and frees as the record's own methods do.
    QEngSmartObject* other = more->head.copy(&more->head);
    ASSERT_NE(other, nullptr);
    // The cast relies on the object head lying at the start of the page record.
    EXPECT_EQ(pages(reinterpret_cast<QLBDictPage*>(other)), "1:p;5:r;9:q;");
    other->free(other);
}

std::string map_text(const std::vector<QLBDictMapEntry>& map) {
    std::string s;
    for (const QLBDictMapEntry& e : map) s += "(" + std::to_string(e.oldIndex) + "," + std::to_string(e.newIndex) + ")";
    return s;
}

TEST(QLBDict, Compact) {
    Dict d = parse("[4;a][9;][12;b]");
    // One entry for each page, empty ones included. The call is given no length, so the caller
    // must provide the room.
    std::vector<QLBDictMapEntry> map(3);
    QLBDictPage* raw = d.release();
    EXPECT_EQ(QEngCompactQLBDict(&raw, map.data()), 1);
    d.reset(raw);
    // Pages with tags are numbered from 1 in list order. The empty page gets 0 but keeps its
    // place, so the list is no longer sorted by index.
    EXPECT_EQ(pages(d.get()), "1:a;0:;2:b;");
    EXPECT_EQ(map_text(map), "(4,1)(9,0)(12,2)");
    EXPECT_EQ(QEngCompactQLBDict(nullptr, map.data()), 0);
}

struct MergeCase {
    const char* what;
    bool combine;
    const char* target;
    const char* source;
    const char* after;
    const char* map;
};
// In the free index case, parsing sorts the source to 3:z, 5:y. Index 3 is taken by x, so z moves
// to 1, while y keeps 5; the map follows that sorted order. In the identical page case of replace,
// the target's page 2 goes and old index 2 maps to page 5, which already has a(1). A new index of
// 0 means that no page stands for the old one.
const MergeCase merge_cases[] = {
    {"combine: the target keeps its index", true, "[2;b]", "[2;a]", "1:a;2:b;", "(2,1)"},
    {"combine: an identical page", true, "[2;b]", "[6;b]", "2:b;", "(6,2)"},
    {"combine: an empty page is reused", true, "[1;][2;b]", "[2;a]", "1:a;2:b;", "(2,1)"},
    {"combine: a page without tags", true, "[2;b]", "[3;]", "2:b;", "(3,0)"},
    {"combine: a free index", true, "[3;x]", "[5;y][3;z]", "1:z;3:x;5:y;", "(3,1)(5,5)"},
    {"replace: a page without tags removes", false, "[2;b][3;c]", "[2;]", "3:c;", "(2,0)"},
    {"replace: the source's index wins", false, "[2;b]", "[2;a]", "2:a;", "(2,2)"},
    {"replace: an identical page elsewhere", false, "[2;b][5;a(1)]", "[2;a(1)]", "5:a,1;", "(2,5)"},
    {"replace: into nothing", false, "", "[4;q][6;r]", "4:q;6:r;", "(4,4)(6,6)"},
};

TEST(QLBDict, Merge) {
    for (const MergeCase& c : merge_cases) {
        SCOPED_TRACE(c.what);
        Dict source = parse(c.source);
        // Held raw because the merge gets the address of the head and may change it. An empty
        // target text gives null, which is a valid start for replace.
        QLBDictPage* target = QEngParseQLBDict(c.target);
        const std::string before = pages(source.get());
        std::vector<QLBDictMapEntry> map(static_cast<std::size_t>(QEngSizeOfQLBDict(source.get())));
        const int r = c.combine ? QEngCombineQLBDict(&target, source.get(), map.data())
                                : QEngReplaceQLBDict(&target, source.get(), map.data());
        Dict owner(target);
        EXPECT_EQ(r, 1);
        EXPECT_EQ(pages(target), c.after);
        EXPECT_EQ(map_text(map), c.map);
        EXPECT_EQ(pages(source.get()), before);  // the source is not changed
    }
    // A null source, or a null address for the target, gives 0.
    QLBDictPage* target = nullptr;
    EXPECT_EQ(QEngReplaceQLBDict(&target, nullptr, nullptr), 0);
    EXPECT_EQ(QEngCombineQLBDict(nullptr, parse("[1;a]").get(), nullptr), 0);
}

// Random dictionaries, written by a plain writer of the text form, read and written back
// unchanged.
TEST(QLBDict, RandomRoundTrips) {
    // The seed is fixed, so each run sees the same dictionaries.
    std::mt19937 rng(45);
    const char* const names[] = {"Function.Text", "Color.Black", "HalftoneDot.user0", "x", "T.a_b-c"};
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::vector<int> indices;
        // The limit is drawn anew on each pass; there is at least one index and at most six, from
        // -20 to 279.
        for (int i = 0; i < 1 + static_cast<int>(rng() % 6); ++i) indices.push_back(static_cast<int>(rng() % 300) - 20);
        // The parser orders pages and joins those with equal indices, so unsorted or repeated
        // indices would not come back as the same text.
        std::sort(indices.begin(), indices.end());
        indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
        std::string text;
        for (int index : indices) {
            // A signed head reads as 0 and could not round trip. When no other index was drawn,
            // the text stays empty and the parse must give null.
            if (index < 0) continue;
            text += "[" + std::to_string(index) + ";";
            // At least one tag on each page, since a page without tags would be missing from the
            // written text.
            for (unsigned t = 0; t < 1 + rng() % 3; ++t) {
                text += std::string(" ") + names[rng() % 5];
                const unsigned values = rng() % 4;
                // No brackets for a tag without values, because "x()" would be read as one value
                // of 0.
                if (values == 0) continue;
                text += "(";
                for (unsigned v = 0; v < values; ++v) {
                    // Covers the full 32-bit range, negative numbers included, where the parser
                    // does not have to clamp.
                    text += std::to_string(static_cast<int32_t>(rng()));
                    if (v + 1 < values) text += ",";
                }
                text += ")";
            }
            text += "]";
        }
        Dict d = parse(text.c_str());
        if (text.empty()) {
            EXPECT_EQ(d, nullptr);
            continue;
        }
        ASSERT_NE(d, nullptr);
        const std::string written = collapse(d.get());
        EXPECT_EQ(written, text);
        Dict again = parse(written.c_str());
        EXPECT_EQ(pages(again.get()), pages(d.get()));
    }
}

}  // namespace
