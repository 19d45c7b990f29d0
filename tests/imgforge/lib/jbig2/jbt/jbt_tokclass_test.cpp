// Lossy classes: median and template level, the life of a vote image, old and closed
// classes in merges, the neighbour offsets, output and hand-back, and failing allocators.
#include <gtest/gtest.h>

#include <map>

#include "jbt_tok_helpers.h"

namespace {

using namespace toktest;
using jbttest::CountingAlloc;

// An even count gives the mean of the two middle values: 10, 20, 30, 40 yields (20 + 30) / 2 = 25.
TEST(JbtTokPick, MedianAndLevel) {
    TokFixture t;
    t.make();
    JbtAdtList* l = nullptr;
    ASSERT_EQ(JbtAdt_liNew(&l, t.f.st), 0);
    jbt::JbtTokToken rec[4]{};
    const int32_t blacks[] = {30, 10, 40, 20};
    for (int i = 0; i < 4; ++i) {
        rec[i].black = blacks[i];
        JbtAdt_liAdd(l, &rec[i], nullptr);
    }
    int32_t m = 0;
    ASSERT_EQ(jbt::tok_median(t.tok, l, &m), 0);
    EXPECT_EQ(m, 25);
    // The tail is the token added last, with 20 black pixels, so 10, 30 and 40 remain and the
    // middle one is 30. Had the median call left the list sorted upwards, 40 would go instead and
    // the answer would be 20.
    JbtAdt_liRem(l->tail);
    ASSERT_EQ(jbt::tok_median(t.tok, l, &m), 0);
    EXPECT_EQ(m, 30);
    JbtAdt_liFree(l);

    // hist[n] counts the pixels with exactly n votes, and S(n) is the sum from n up to the top.
    // The level wanted is the one whose S(n) lies nearest the target, and deviation is that
    // distance. Target 55 has S(2) = 60, 5 over, and S(3) = 40, 15 short, so level 2 wins. The
    // last two cases fix the ends: {3, 2, 1} stops at level 1 with 10 - 3 = 7, never reaching 0,
    // and {10, 0, 5} stays at level 2 with 5 - 2 = 3.
    struct Case {
        const char* what;
        std::vector<int32_t> hist;
        int32_t target, level, deviation;
    };
    const Case cases[] = {
        // S(3) = 40, S(2) = 60: overshoot 15 against shortfall 5
        {"shortfall smaller", {100, 30, 20, 20, 10, 10}, 45, 3, 5},
        {"overshoot smaller", {100, 30, 20, 20, 10, 10}, 55, 2, 5},
        {"even the whole box is too small", {3, 2, 1}, 10, 1, 7},
        {"nothing above the top level", {10, 0, 5}, 2, 2, 3},
    };
    for (const Case& c : cases) {
        // The second argument is the highest level, an index into hist, hence the size less one.
        auto lv = jbt::tok_threshold_level(c.hist.data(), int32_t(c.hist.size()) - 1, c.target);
        EXPECT_EQ(lv.level, c.level) << c.what;
        EXPECT_EQ(lv.deviation, c.deviation) << c.what;
    }
}

TEST(JbtTokClass, VoteImageLife) {
    TokFixture t;
    t.make();
    const char* glyph = "oXo/XXX/oXo";
    jbt::JbtTokClass* c = nullptr;
    ASSERT_EQ(jbt::JbtTokClassNew(t.glyph(glyph), &c, t.tok), 0);
    // n is the member count after the add; it starts at 2 because the new class already holds its
    // first token.
    for (int n = 2; n <= 10000; ++n) {
        ASSERT_EQ(jbt::JbtTokClassAddMember(c, 0, 0, t.glyph(glyph), t.tok), 0) << n;
        jbt::JbtTokVotes* v = c->votes;
        if (n == 2) {
            EXPECT_EQ(v->count, 2);
        }
        // Nine members are still too few for a vote image; the tenth brings it into being.
        if (n == 9) {
            EXPECT_EQ(v->image, nullptr);
        }
        if (n == 10) {
            ASSERT_NE(v->image, nullptr);
            EXPECT_EQ(v->image->h.type, JBT_IMAGE_GREY8);
        }
        // 255 is the largest count a byte can hold, so the 256th identical member forces the image
        // over to 16 bits. Switching one member later would wrap a pixel's votes to 0.
        if (n == 255) {
            EXPECT_EQ(v->eightBit, 1);
        }
        if (n == 256) {
            EXPECT_EQ(v->eightBit, 0);
            EXPECT_EQ(v->image->h.type, JBT_IMAGE_INT16);
        }
        if (n == 9999) {
            EXPECT_FALSE(c->flags & jbt::class_frozen);
        }
    }
    EXPECT_TRUE(c->flags & jbt::class_frozen);
    EXPECT_EQ(c->votes->count, 10000);
    // the computed template is the glyph itself
    jbt::JbtTokToken* rep = nullptr;
    // The template carries the tokenizer's left margin, here one column, so each expected row is
    // the glyph's row with an extra 'o' in front.
    ASSERT_EQ(jbt::JbtTokComputeRep(t.tok, c, false, &rep), 0);
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(bitmap_text(rep->bitmap), "ooXo/oXXX/ooXo");
    jbt::JbtTokFreeToken(rep, t.tok);
    jbt::tok_free_class_deep(c, t.tok);
}

TEST(JbtTokClass, SmallClassesAndExpelling) {
    TokFixture t;
    t.make();
    jbt::JbtTokClass* c = nullptr;
    ASSERT_EQ(jbt::JbtTokClassNew(t.glyph("XXX/XoX/XXX"), &c, t.tok), 0);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(jbt::JbtTokClassAddMember(c, 0, 0, t.glyph("XXX/XoX/XXX"), t.tok), 0);
    jbt::JbtTokToken* rep = nullptr;
    ASSERT_EQ(jbt::JbtTokComputeRep(t.tok, c, false, &rep), 0);
    EXPECT_EQ(rep, nullptr);  // three members: no template yet
    // The fourth member is the first for which a template is computed. Below that the call still
    // succeeds and leaves rep null, so callers must check both.
    ASSERT_EQ(jbt::JbtTokClassAddMember(c, 0, 0, t.glyph("XXX/XoX/XXX"), t.tok), 0);
    ASSERT_EQ(jbt::JbtTokComputeRep(t.tok, c, false, &rep), 0);
    ASSERT_NE(rep, nullptr);
    jbt::JbtTokFreeToken(rep, t.tok);

    // A one-member class whose member moved: it becomes the representative at (0, 0).
    jbt::JbtTokClass* one = nullptr;
    jbt::JbtTokToken* lone = t.glyph("XX/XX");
    ASSERT_EQ(jbt::JbtTokClassNew(lone, &one, t.tok), 0);
    lone->dx = 2;
    // Starts as true so that the false expected below proves the call wrote it.
    bool moved = true;
    ASSERT_EQ(jbt::JbtTokClassExpel(&t.tok->table, one, lone, &moved, t.tok), 0);
    EXPECT_FALSE(moved);
    EXPECT_EQ(lone->dx, 0);
    EXPECT_EQ(one->rep, lone);
    EXPECT_EQ(one->votes, nullptr);
    jbt::tok_free_class_deep(one, t.tok);
    jbt::tok_free_class_deep(c, t.tok);
}

TEST(JbtTokTable, NeighbourOffsets) {
    struct Case {
        int x, y;
        std::vector<std::pair<int, int>> expect;
    };
    // The offsets cover only half of the neighbourhood: {-1, 0} is listed but its mirror {1, 0} is
    // not, so a walk over all cells meets a pair of neighbours once. They run by |x| + |y|, then
    // from row 0 to row -1, then by rising x. For reach 2, 1 that is 1 + (5 * 3 - 1) / 2 = 8
    // entries.
    const Case cases[] = {
        {1, 1, {{0, 0}, {-1, 0}, {0, -1}, {-1, -1}, {1, -1}}},
        {2, 1, {{0, 0}, {-1, 0}, {0, -1}, {-2, 0}, {-1, -1}, {1, -1}, {-2, -1}, {2, -1}}},
        {0, 0, {{0, 0}}},
    };
    for (const Case& c : cases) {
        TokFixture t;
        t.opt.widthReach = c.x;
        t.opt.heightReach = c.y;
        // The reaches must be set before this, as the tokenizer is made from opt.
        t.make();
        ASSERT_EQ(jbt::tok_build_offsets(t.tok), 0);
        std::vector<std::pair<int, int>> got;
        for (int i = 0; i < t.tok->offsetCount; ++i) got.push_back({t.tok->offsets[i][0], t.tok->offsets[i][1]});
        EXPECT_EQ(got, c.expect) << c.x << ", " << c.y;
    }
}

// A wpr of 0 picks the fewest words that hold a row. The pixels come from the state's allocator
// because the tokenizer may keep the buffer as a token's bitmap and free it with the token.
JbtTokInput input_of(JbtState* st, const std::string& text, int32_t data, int wpr = 0) {
    Picture p = parse(text);
    JbtTokInput in{};
    in.width = uint16_t(p.w);
    in.height = uint16_t(p.h);
    in.wordsPerRow = uint16_t(wpr ? wpr : (p.w + 31) / 32);
    in.pixels = words_of(st, p, 0, in.wordsPerRow);
    in.data = data;
    return in;
}

// The pointers are borrowed from the list, so they go stale once it is freed or handed back to the
// tokenizer.
std::vector<JbtTokOutClass*> classes_of(JbtAdtList* l) {
    std::vector<JbtTokOutClass*> v;
    for (JbtAdtListNode* n = l->head; n; n = n->next) v.push_back(static_cast<JbtTokOutClass*>(n->data));
    return v;
}

TEST(JbtTokInterface, InitAndTokens) {
    TokFixture t;
    JbtTokTokenizer* tk = nullptr;
    // 24 is the highest index accepted; one above it and -1 are both refused with 10003.
    t.opt.searchLastIndex = 25;
    EXPECT_EQ(JbtTokInit(&t.opt, &tk), 10003);
    t.opt.searchLastIndex = -1;
    EXPECT_EQ(JbtTokInit(&t.opt, &tk), 10003);
    t.opt.searchLastIndex = 24;
    t.make();

    // 41 pixels with the margin fit the caller's two words; 65 do not.
    JbtTokInput in = input_of(t.f.st, std::string(40, 'X'), 1, 2);
    uint32_t* words = in.pixels;
    jbt::JbtTokToken* tok40 = nullptr;
    ASSERT_EQ(jbt::tok_make_token(t.tok, in.width, in.height, in.pixels, 2, 1, false, &tok40), 0);
    // The same pointer shows that the caller's buffer was taken over, not copied: 40 pixels and
    // one margin column fit in 64 bits. With 64 pixels the margin makes 65, so rows must grow to
    // three words.
    EXPECT_EQ(tok40->bitmap->words, words);
    jbt::JbtTokFreeToken(tok40, t.tok);
    in = input_of(t.f.st, std::string(64, 'X'), 1, 2);
    ASSERT_EQ(jbt::tok_make_token(t.tok, in.width, in.height, in.pixels, 2, 1, false, &tok40), 0);
    EXPECT_EQ(tok40->bitmap->wordsPerRow, 3);
    jbt::JbtTokFreeToken(tok40, t.tok);

    in = input_of(t.f.st, "ooo/ooo", 1);
    // A picture without a black pixel is refused as a bad argument.
    EXPECT_EQ(JbtTokAddToken(t.tok, &in), 10003);

    JbtAdtList* out = nullptr;
    // With no tokens the result is an empty list, not a null one.
    ASSERT_EQ(JbtTokFinal(t.tok, &out), 0);
    EXPECT_EQ(out->count, 0);
    JbtTokFreeOutput(t.tok, out, 1);

    int32_t count = 0;
    for (int i = 0; i < 2; ++i) {
        in = input_of(t.f.st, "oXXo/XooX/XXXX/Xooo/oXXX", i);
        // Both rounds add the same picture, so the second joins the first one's class and the
        // count stays at 1.
        ASSERT_EQ(JbtTokAddToken(t.tok, &in), 0);
        JbtTokClassCount(t.tok, &count);
        EXPECT_EQ(count, 1);
    }
}

TEST(JbtTokInterface, OutputResumeAndOldClasses) {
    TokFixture t;
    t.make();
    const char* e = "oXXXo/XoooX/XXXXX/Xoooo/oXXXX";
    const char* o = "oXXXo/XoooX/XoooX/XoooX/oXXXo";
    for (int i = 0; i < 5; ++i) {
        JbtTokInput in = input_of(t.f.st, i % 2 ? o : e, i);
        ASSERT_EQ(JbtTokAddToken(t.tok, &in), 0);
    }
    JbtAdtList* out = nullptr;
    ASSERT_EQ(JbtTokPartial(t.tok, &out), 0);
    auto cls = classes_of(out);
    ASSERT_EQ(cls.size(), 2u);
    for (auto* c : cls) {
        // Output pictures have lost the margin: the width is back to 5, the caller's own.
        EXPECT_EQ(text_of(c->pixels, c->wordsPerRow, c->width, c->height, false)[0], 'o');
        EXPECT_EQ(c->width, 5);
        EXPECT_EQ(c->height, 5);
        auto* m = static_cast<JbtTokOutMember*>(c->members->head->data);
        EXPECT_EQ(m->dx, 0);
        // The tag is the caller's mark; it must come back unchanged after the classes are handed
        // in and put out again.
        c->tag = 7;
    }
    // Tokens 0, 2 and 4 are one shape, 1 and 3 the other: 3 + 2 members.
    EXPECT_EQ(cls[0]->members->count + cls[1]->members->count, 5);
    // Hand back both, twice over: old classes never merge with each other.
    JbtAdtList* again = nullptr;
    ASSERT_EQ(JbtAdt_liNew(&again, t.f.st), 0);
    for (auto* c : cls) {
        auto* copy = static_cast<JbtTokOutClass*>(t.f.st->calloc(1, sizeof(JbtTokOutClass)));
        *copy = *c;
        size_t n = size_t(c->wordsPerRow) * c->height;
        // The struct copy above shares the pixels and member list with the original. Both are
        // replaced, since two classes handed back with the same blocks would each own them.
        copy->pixels = static_cast<uint32_t*>(t.f.st->malloc(n * 4));
        std::memcpy(copy->pixels, c->pixels, n * 4);
        JbtAdt_liNew(&copy->members, t.f.st);
        JbtAdt_liAdd(again, copy, nullptr);
    }
    // Resume takes over the list and its classes, so neither out nor again is freed here.
    ASSERT_EQ(JbtTokResume(t.tok, out), 0);
    ASSERT_EQ(JbtTokResume(t.tok, again), 0);
    int32_t count = 0;
    JbtTokClassCount(t.tok, &count);
    EXPECT_EQ(count, 4);
    // This token fits two identical old classes but may join just one: the count stays at 4 and
    // datum 99 is listed once below.
    JbtTokInput in = input_of(t.f.st, e, 99);
    ASSERT_EQ(JbtTokAddToken(t.tok, &in), 0);
    JbtTokClassCount(t.tok, &count);
    EXPECT_EQ(count, 4);
    ASSERT_EQ(JbtTokFinal(t.tok, &out), 0);
    cls = classes_of(out);
    ASSERT_EQ(cls.size(), 4u);
    int listed = 0;
    for (auto* c : cls) {
        EXPECT_EQ(c->tag, 7);
        for (JbtAdtListNode* n = c->members->head; n; n = n->next)
            listed += static_cast<JbtTokOutMember*>(n->data)->data == 99;
    }
    EXPECT_EQ(listed, 1);
    JbtTokFreeOutput(t.tok, out, 1);
}

// A bar with two ticks (rows t1 and t2) to its right.
std::string ticked_bar(int rows, int t1, int t2) {
    std::string s;
    for (int y = 0; y < rows; ++y) s += std::string(y ? "/" : "") + (y == t1 || y == t2 ? "XXXX" : "Xooo");
    return s;
}

// Matching is not transitive: R matches the old template T, M matches R, M does not match
// T (its ticks lie two rows from T's). M joins R's class, which then meets the old class
// in the clustering passes; a merge would strip M's bitmap under T, where no later test
// reaches it. Every output member must match its class's template.
TEST(JbtTokInterface, OldTemplatesTakeOnlyMembersThatMatchThem) {
    TokFixture t;
    t.make();
    // The ticks move apart from T to R to M, with 3, 5 and 7 rows between them, so no vertical
    // shift can line up both ticks of two shapes.
    JbtTokInput in = input_of(t.f.st, ticked_bar(12, 3, 6), 0);
    ASSERT_EQ(JbtTokAddToken(t.tok, &in), 0);
    JbtAdtList* out = nullptr;
    ASSERT_EQ(JbtTokFinal(t.tok, &out), 0);
    ASSERT_EQ(out->count, 1);
    classes_of(out)[0]->tag = 5;
    ASSERT_EQ(JbtTokResume(t.tok, out), 0);
    in = input_of(t.f.st, ticked_bar(11, 2, 7), 1);  // R
    ASSERT_EQ(JbtTokAddToken(t.tok, &in), 0);
    in = input_of(t.f.st, ticked_bar(11, 1, 8), 2);  // M
    ASSERT_EQ(JbtTokAddToken(t.tok, &in), 0);
    int32_t count = 0;
    JbtTokClassCount(t.tok, &count);
    EXPECT_EQ(count, 2);  // M joined R's class
    ASSERT_EQ(JbtTokFinal(t.tok, &out), 0);
    std::map<int32_t, int32_t> tag_of;  // member datum -> class tag
    for (auto* c : classes_of(out))
        for (JbtAdtListNode* n = c->members->head; n; n = n->next)
            tag_of[static_cast<JbtTokOutMember*>(n->data)->data] = c->tag;
    // This check has to come first: tag_of[2] would insert a 0 for an absent member, and 0 differs
    // from 5.
    EXPECT_EQ(tag_of.count(2), 1u);
    EXPECT_NE(tag_of[2], 5);
    JbtTokFreeOutput(t.tok, out, 1);
}

TEST(JbtTokInterface, ClosedClassesTakeMembersAndMerge) {
    TokFixture t;
    // With the default options the vote image starts at 10 members and the class freezes at 10000;
    // 3 and 2 bring both steps within these eight tokens.
    t.opt.closeCount = 3;
    t.opt.voteStartCount = 2;
    t.make();
    const char* shape = "oXXXXo/XooooX/XXXXXX/Xooooo/oXXXXX";
    for (int i = 0; i < 8; ++i) {
        JbtTokInput in = input_of(t.f.st, shape, i);
        ASSERT_EQ(JbtTokAddToken(t.tok, &in), 0);
    }
    // A null count pointer must be accepted.
    JbtTokClassCount(t.tok, nullptr);
    int32_t count = 0;
    JbtTokClassCount(t.tok, &count);
    EXPECT_EQ(count, 1);
    JbtAdtList* out = nullptr;
    ASSERT_EQ(JbtTokFinal(t.tok, &out), 0);
    auto cls = classes_of(out);
    ASSERT_EQ(cls.size(), 1u);
    EXPECT_EQ(cls[0]->members->count, 8);
    EXPECT_EQ(text_of(cls[0]->pixels, cls[0]->wordsPerRow, cls[0]->width, cls[0]->height, false),
              shape);
    JbtTokFreeOutput(t.tok, out, 1);
}

// One full run for the allocation test: 36 tokens of three shapes, output, hand-back and output
// again. After a failure the later steps are skipped, but the cleanup at the end still runs.
void session(JbtState* st, long* result) {
    JbtMatchOptions opt{};
    jbt::tok_default_options(&opt, st);
    opt.flags |= JBT_TOK_VOTES;
    JbtTokTokenizer* tok = nullptr;
    JbtResult r = JbtTokInit(&opt, &tok);
    *result = r;
    if (r) return;
    const char* shapes[] = {"oXXXo/XoooX/XXXXX/Xoooo/oXXXX", "XXXX/XooX/XooX/XXXX", "XoX/XoX/XXX"};
    for (int i = 0; i < 36 && r == 0; ++i) {
        Picture p = parse(shapes[i % 3]);
        JbtTokInput in{uint16_t(p.w), uint16_t(p.h), nullptr, 1, i};
        in.pixels = static_cast<uint32_t*>(st->calloc(size_t(p.h), 4));
        // A refusal here is the session's own and leaves r at 0, so the run goes on with the
        // tokens added so far.
        if (!in.pixels) break;
        for (int y = 0; y < p.h; ++y)
            for (int x = 0; x < p.w; ++x)
                if (p.rows[size_t(y)][size_t(x)] == 'X') in.pixels[y] |= 0x80000000u >> x;
        r = JbtTokAddToken(tok, &in);
    }
    JbtAdtList* out = nullptr;
    if (r == 0) r = JbtTokFinal(tok, &out);
    // out is cleared whatever Resume returns, because the list belongs to the tokenizer from the
    // call on; freeing it below as well would free it twice.
    if (r == 0) r = JbtTokResume(tok, out), out = nullptr;
    if (r == 0) r = JbtTokFinal(tok, &out);
    // Output is freed before the close because freeing it needs the tokenizer.
    if (out) JbtTokFreeOutput(tok, out, 1);
    JbtTokClose(tok);
    *result = r;
}

TEST(JbtTokInterface, FailingAllocationsLeakNothing) {
    long ok_requests = 0;
    {
        jbttest::StateFixture f;
        // Requests are counted only while fail_at is not negative, so a plain reset() would leave
        // the count at 0. It follows the fixture, whose constructor resets the counters itself.
        CountingAlloc::reset(1L << 40);  // counts requests, refuses none
        long r = -1;
        session(f.st, &r);
        ASSERT_EQ(r, 0);
        ok_requests = CountingAlloc::requests;
        EXPECT_GT(ok_requests, 100);
    }
    // Tries each of the first 40 requests, then every second one up to 80, then every third, so
    // the steps widen as the run gets longer. From the chosen request on all are refused, not just
    // that one.
    for (long fail = 0; fail < ok_requests; fail += 1 + fail / 40) {
        jbttest::StateFixture f;
        // Taken with the state already made, so its own blocks are included.
        long before = CountingAlloc::live;
        CountingAlloc::reset(fail);
        long r = -1;
        session(f.st, &r);
        // 0 is allowed too, since a session may get by without the memory it was refused.
        EXPECT_TRUE(r == 0 || r == 1 || r == 10005) << "request " << fail << ": " << r;
        CountingAlloc::reset();
        Jbt_cleanupJbtState(&f.st);
        // Freeing the state gives back its own three blocks, so anything above before - 3 was
        // leaked by the session and anything below was freed twice.
        EXPECT_EQ(CountingAlloc::live, before - 3) << "failing at request " << fail;
    }
}

}  // namespace
