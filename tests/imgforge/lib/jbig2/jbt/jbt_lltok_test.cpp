// The lossless token matcher: the run hash and size rules, the quick path for small
// tokens, hand-out and hand-back, failing allocations, and its classes of real and
// generated pages against scipy's component labelling grouped byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "jbt_lltok.h"
#include "jbt_test_support.h"
#include "lib/jbig2/jbt/libtok-lossless/tokll.h"
#include "optest.h"
#include "testsupport.h"

namespace {

using jbttest::CountingAlloc;
using jbttest::StateFixture;
using Runs = std::vector<JbtLlRun>;

// A run array from the state's allocator, as the encoder hands them over.
JbtLlRun* owned(JbtState* st, const Runs& r) {
    // The extra byte keeps the request above zero for a token without runs, and an empty vector
    // skips the copy. A refused request comes back as null, which the test of failing allocations
    // checks for.
    auto* p = static_cast<JbtLlRun*>(st->malloc(r.size() * sizeof(JbtLlRun) + 1));
    if (p && !r.empty()) std::memcpy(p, r.data(), r.size() * sizeof(JbtLlRun));
    return p;
}

// Holds one matcher for the length of a test. The destructor aborts it unless m is null, so a test
// that ends the matcher with JbtLlTokFinal must clear m afterwards, or it would be released twice.
struct Matcher {
    JbtState* st;
    JbtLlTokMatcher* m = nullptr;
    int32_t next = 0;
    explicit Matcher(JbtState* s, uint32_t options = 0) : st(s) {
        JbtLlTokParams p{options, s};
        EXPECT_EQ(JbtLlTokInit(&m, &p), 0);
    }
    ~Matcher() {
        if (m) JbtLlTokAbort(m);
    }
    // Adds a token and returns the class id it joined.
    int32_t add(const Runs& r, int16_t w, int16_t h, intptr_t datum = 0) {
        JbtLlToken t{owned(st, r), static_cast<int32_t>(r.size()), w, h, datum};
        int32_t id = -1;
        EXPECT_EQ(JbtLlAddToken(m, &t, next, &id), 0);
        // The matcher is offered next as the id for a new class. Getting it back means a class was
        // founded, so next moves on; any other id means an existing class was joined. Ids thus run
        // 0, 1, 2 without gaps.
        if (id == next) ++next;
        return id;
    }
};

void free_lists(JbtAdtList* classes) {
    for (JbtAdtListNode* n = classes->head; n; n = n->next) {
        auto* c = static_cast<JbtLlTokClass*>(n->data);
        if (c->members) JbtAdt_liFree(c->members);
        // A class may stand without a list: PartialAndResume shows it counting on with a null
        // pointer. Clearing it here also keeps a second call from freeing the list again.
        c->members = nullptr;
    }
}

TEST(JbtLlTokRules, HashAndSize) {
    using imgforge::jbt::lltok_run_hash;
    using imgforge::jbt::lltok_size_of;
    struct Case {
        const char* what;
        Runs runs;
        // 0 stands for no expectation and skips the hash check in the loop. The long runs really
        // do hash to 0, so they get a check of their own after it.
        uint32_t bucket;
        int32_t w, h;
    };
    Runs sixteen(16, JbtLlRun{1, 1});
    Runs long_runs(3, JbtLlRun{0, 90});
    // Width is the furthest start + length, plus 1. A run opens a new row unless it starts right
    // of the previous run's end. In the last case 3 > 0 + 2 keeps the second run on row 0, while 0
    // is not past 3 + 2 and opens row 1, which gives 3 + 2 + 1 = 6 by 2.
    const Case cases[] = {
        {"two rows of three", {{0, 3}, {0, 3}}, 22, 4, 2},
        {"one run at 2", {{2, 5}}, 176, 8, 1},
        {"sixteen runs: the count is not mixed in", sixteen, 322, 3, 16},
        {"lengths past 255", long_runs, 0, 91, 3},
        {"marker puts the run on row 4", {{0, 2}, {4, 0}, {5, 1}}, 0, 7, 5},
        {"a run right of the last one starts no row", {{0, 2}, {3, 2}, {0, 1}}, 0, 6, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.bucket) {
            EXPECT_EQ(lltok_run_hash(c.runs.data(), int32_t(c.runs.size())), c.bucket);
        }
        auto s = lltok_size_of(c.runs.data(), int32_t(c.runs.size()));
        EXPECT_EQ(s.width, c.w);
        EXPECT_EQ(s.height, c.h);
    }
    EXPECT_EQ(lltok_run_hash(long_runs.data(), 3), 0u);
}

TEST(JbtLlTok, InitArguments) {
    StateFixture f;
    JbtLlTokMatcher* m = nullptr;
    EXPECT_EQ(JbtLlTokInit(&m, nullptr), 118);
    JbtLlTokParams p{};
    EXPECT_EQ(JbtLlTokSetDefaults(&p), &p);
    EXPECT_EQ(JbtLlTokInit(&m, &p), 2);
    p.state = f.st;
    EXPECT_EQ(JbtLlTokInit(nullptr, &p), 118);
    // Of the three refused calls only the last had a state to report through, hence one line.
    EXPECT_EQ(f.reports.lines.size(), 1u);
    EXPECT_EQ(JbtLlTokMemUsage(nullptr), 0);
}

TEST(JbtLlTok, SmallAndLargeTokens) {
    StateFixture f;
    Matcher mt(f.st);
    const Runs dot = {{0, 2}, {0, 2}};
    EXPECT_EQ(JbtLlTokMemUsage(mt.m), 0);
    EXPECT_EQ(mt.add(dot, 2, 2, 10), 0);
    JbtLlTokClass* recent = mt.m->recentSmall;
    EXPECT_EQ(JbtLlTokMemUsage(mt.m), int32_t(sizeof(JbtLlTokClass)) + 4);
    // The quick path: no table look-up, the class counted and the datum listed.
    EXPECT_EQ(mt.add(dot, 2, 2, 11), 0);
    EXPECT_EQ(recent->memberCount, 2);
    EXPECT_EQ(recent->members->count, 2);

    const Runs bar = {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}};
    EXPECT_EQ(mt.add(bar, 1, 6), 1);
    EXPECT_EQ(mt.m->recentSmall, recent);  // six runs are no small token
    EXPECT_EQ(mt.add(bar, 1, 6), 1);
    EXPECT_EQ(mt.m->recentSmall, recent);
    // Same runs, other given size: another cell, another class.
    EXPECT_EQ(mt.add(bar, 2, 6), 2);
    // Derived size of the dot is 3 x 2: another class than the 2 x 2 one.
    EXPECT_EQ(mt.add({{0, 3}, {0, 3}}, -1, -1), 3);
    // The four are the dot at 2 x 2, the bar at 1 x 6 and at 2 x 6, and the two runs of three,
    // whose size of -1 is replaced by the one derived from the runs, 4 x 2.
    EXPECT_EQ(mt.m->classCount, 4);

    JbtAdtList* out = nullptr;
    ASSERT_EQ(JbtLlTokFinal(mt.m, &out), 0);
    mt.m = nullptr;
    ASSERT_EQ(out->count, 4);
    // Height, then width ascending.
    std::vector<std::pair<int, int>> sizes;
    // Pairs put the height first, so is_sorted checks exactly the promised order, here (2, 2), (2,
    // 4), (6, 1), (6, 2).
    for (JbtAdtListNode* n = out->head; n; n = n->next) {
        auto* c = static_cast<JbtLlTokClass*>(n->data);
        sizes.push_back({c->height, c->width});
    }
    EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));
    EXPECT_EQ(sizes.front(), std::make_pair(2, 2));
    free_lists(out);
    JbtLlTokFreeOutput(out, f.st);
}

TEST(JbtLlTok, PartialAndResume) {
    StateFixture f;
    Matcher mt(f.st);
    const Runs a = {{0, 4}, {1, 2}, {0, 4}};
    EXPECT_EQ(mt.add(a, 4, 3), 0);
    JbtAdtList* out = nullptr;
    ASSERT_EQ(JbtLlTokPartial(mt.m, &out), 0);
    ASSERT_EQ(out->count, 1);
    auto* c = static_cast<JbtLlTokClass*>(out->head->data);
    // The encoder frees the member lists of classes it keeps.
    JbtAdt_liFree(c->members);
    c->members = nullptr;
    // A null list is accepted. The second call puts the class back into the tables, so the same
    // token finds id 0 again instead of founding class 1.
    ASSERT_EQ(JbtLlTokResume(mt.m, nullptr), 0);
    ASSERT_EQ(JbtLlTokResume(mt.m, out), 0);
    EXPECT_EQ(mt.add(a, 4, 3), 0);
    EXPECT_EQ(c->memberCount, 2);
    EXPECT_EQ(c->members, nullptr);

    // With nothing in the tables a token founds a new class, even one the quick path
    // would have taken to the class just given out.
    ASSERT_EQ(JbtLlTokPartial(mt.m, &out), 0);
    EXPECT_EQ(mt.add(a, 4, 3), 1);
    JbtAdtList* second = nullptr;
    ASSERT_EQ(JbtLlTokPartial(mt.m, &second), 0);
    free_lists(second);
    JbtLlTokFreeOutput(second, f.st);
    // Only the first list goes back. The class in second has been freed, so Final returns a single
    // class, and as its members pointer is still null no free_lists call is needed before the
    // output is freed.
    ASSERT_EQ(JbtLlTokResume(mt.m, out), 0);
    JbtAdtList* last = nullptr;
    ASSERT_EQ(JbtLlTokFinal(mt.m, &last), 0);
    mt.m = nullptr;
    EXPECT_EQ(last->count, 1);
    JbtLlTokFreeOutput(last, f.st);

    Matcher empty(f.st);
    EXPECT_EQ(JbtLlTokPartial(empty.m, nullptr), 118);
    ASSERT_EQ(JbtLlTokFinal(empty.m, &last), 0);
    empty.m = nullptr;
    EXPECT_EQ(last->count, 0);
    JbtAdt_liFree(last);
}

TEST(JbtLlTok, CopyModeKeepsCallerArrays) {
    StateFixture f;
    Matcher mt(f.st, JBT_LLTOK_COPY);
    Runs r = {{0, 2}, {0, 2}};
    for (int i = 0; i < 3; ++i) {
        // The same vector is passed three times and stays the caller's, so the matcher must
        // neither free it nor change the pointer in t. Offering id 0 each time works because the
        // first token founds class 0 and the other two join it.
        JbtLlToken t{r.data(), 2, 2, 2, i};
        int32_t id = -1;
        ASSERT_EQ(JbtLlAddToken(mt.m, &t, 0, &id), 0);
        EXPECT_EQ(id, 0);
        EXPECT_EQ(t.runs, r.data());
    }
    JbtLlToken bad{nullptr, 1, 1, 1, 0};
    int32_t id;
    EXPECT_EQ(JbtLlAddToken(mt.m, &bad, 0, &id), 10003);
}

TEST(JbtLlTok, FailingAllocationsLeakNothing) {
    // Walk the failure across every request of a small session.
    for (long fail = 0; fail < 60; ++fail) {
        StateFixture f;
        // Read after the fixture has made its state, so it includes the state's own three blocks.
        // After the cleanup the count must be exactly before - 3; anything higher is a leak from
        // the session.
        long before = CountingAlloc::live;
        CountingAlloc::reset(fail);
        JbtLlTokParams p{0, f.st};
        JbtLlTokMatcher* m = nullptr;
        JbtResult r = JbtLlTokInit(&m, &p);
        if (r == 0) {
            const Runs shapes[] = {{{0, 2}}, {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}}, {{1, 3}}};
            // Tokens 0 to 2 found one class per shape and tokens 3 to 5 join them, so the failure
            // can land on either path, for the one-run shapes and for the six-run one.
            for (int i = 0; i < 6 && r == 0; ++i) {
                const Runs& s = shapes[i % 3];
                JbtLlToken t{owned(f.st, s), int32_t(s.size()), -1, -1, i};
                if (!t.runs) break;
                int32_t id;
                // The test does not free t.runs even when this call fails. The live count only
                // comes out right if the matcher has taken charge of the array in that case too.
                r = JbtLlAddToken(m, &t, i, &id);
                if (r != 0) {
                    EXPECT_TRUE(r == 1 || r == 10003) << r;
                }
            }
            JbtAdtList* out = nullptr;
            // Final can meet the planned failure as well. The matcher is then still there and has
            // to be released by Abort.
            if (JbtLlTokFinal(m, &out) == 0) {
                for (JbtAdtListNode* n = out->head; n; n = n->next) {
                    auto* c = static_cast<JbtLlTokClass*>(n->data);
                    if (c->members) JbtAdt_liFree(c->members);
                }
                JbtLlTokFreeOutput(out, f.st);
            } else {
                JbtLlTokAbort(m);
            }
        }
        CountingAlloc::reset();
        Jbt_cleanupJbtState(&f.st);
        EXPECT_EQ(CountingAlloc::live, before - 3) << "failing at request " << fail;
    }
}

// ---- Against scipy ----

// The runs of a packed mask, row markers where the row rule alone would not move on.
Runs runs_of(const std::vector<uint8_t>& rows, int w, int h) {
    Runs out;
    const int bpr = (w + 7) / 8;
    for (int y = 0; y < h; ++y) {
        bool first = true;
        for (int x = 0; x < w;) {
            auto px = [&](int c) { return (rows[size_t(y * bpr + c / 8)] >> (7 - c % 8)) & 1; };
            if (!px(x)) {
                ++x;
                continue;
            }
            int s = x;
            while (x < w && px(x)) ++x;
            // Only the first run of a row can need a marker, since later runs lie right of their
            // neighbour anyway. After {0, 2} on row 0, a run starting at 5 on row 1 would pass for
            // more of row 0, so {1, 0} goes in front of it; a start at 2 or less opens the row by
            // itself.
            if (first && !out.empty()) {
                const JbtLlRun& prev = out.back();
                if (s > prev.start + prev.length) out.push_back({uint16_t(y), 0});
            }
            out.push_back({uint16_t(s), uint16_t(x - s)});
            first = false;
        }
    }
    return out;
}

void compare_with_model(const std::string& image, int limit) {
    optest::Case asked;
    asked.set("name", image);
    asked.set("limit", long(limit));
    asked.put("image", testsupport::read_file(image));
    const std::vector<optest::Case> answers =
        optest::model_answers("tests/imgforge/lib/jbig2/jbt/jbt_components_model.py", {asked});
    ASSERT_EQ(answers.size(), 1u);
    const optest::Case& model = answers[0];
    const auto& bytes = model.bytes("tokens");
    StateFixture f;
    Matcher mt(f.st);
    size_t at = 0, tokens = 0;
    JbtAdtList* held = nullptr;
    // Each record is a width and a height, two bytes each with the low byte first, then the packed
    // rows. A 9 x 5 token has 2 bytes a row, so 4 + 10 bytes in all.
    while (at + 4 <= bytes.size()) {
        int w = bytes[at] | bytes[at + 1] << 8, h = bytes[at + 2] | bytes[at + 3] << 8;
        at += 4;
        size_t n = size_t((w + 7) / 8) * h;
        std::vector<uint8_t> rows(bytes.begin() + long(at), bytes.begin() + long(at + n));
        at += n;
        mt.add(runs_of(rows, w, h), int16_t(w), int16_t(h), intptr_t(tokens));
        // Halfway, the encoder's break: everything out, then back in.
        if (++tokens == 200) {
            ASSERT_EQ(JbtLlTokPartial(mt.m, &held), 0);
            ASSERT_EQ(JbtLlTokResume(mt.m, held), 0);
        }
    }
    ASSERT_EQ(at, bytes.size());
    JbtAdtList* out = nullptr;
    ASSERT_EQ(JbtLlTokFinal(mt.m, &out), 0);
    mt.m = nullptr;
    std::vector<int> counts;
    for (JbtAdtListNode* n = out->head; n; n = n->next) {
        auto* c = static_cast<JbtLlTokClass*>(n->data);
        EXPECT_EQ(c->members->count, c->memberCount);
        counts.push_back(c->memberCount);
    }
    // Sorting through reverse iterators puts the largest class first. The comparison then rests on
    // the class sizes alone and not on the order in which Final lists the classes.
    std::sort(counts.rbegin(), counts.rend());
    const size_t expect_classes = size_t(model.number("classes"));
    std::vector<int> expect;
    for (long v : model.numbers("counts")) expect.push_back(int(v));
    EXPECT_GT(tokens, 0u);
    EXPECT_EQ(counts.size(), expect_classes);
    EXPECT_EQ(counts, expect);
    free_lists(out);
    JbtLlTokFreeOutput(out, f.st);
}

TEST(JbtLlTokModel, CorpusSmallComponents) {
    auto corpus = testsupport::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no sample scans";
    for (const char* name : {"feyn.tif", "pageseg1.tif", "witten.tif", "scots-frag.tif", "rabi.png"}) {
        SCOPED_TRACE(name);
        if (std::filesystem::exists(corpus / name)) compare_with_model((corpus / name).string(), 6);
    }
}

TEST(JbtLlTokModel, GeneratedPages) {
    testsupport::TempDir dir;
    std::string gen = testsupport::python() + " " +
                      (testsupport::source_dir() /
                       "tests/imgforge/lib/jbig2/jbt/jbt_glyph_pages.py").string();
    // A clean page repeats glyphs exactly: all its components, then a noisy page's small ones.
    ASSERT_EQ(testsupport::run(gen + " " + dir.path().string() + " 7 clean 2"), 0);
    compare_with_model((dir / "page.pbm").string(), 0);
    // The second page replaces page.pbm in the same directory, so the clean page has to be
    // compared before this run.
    ASSERT_EQ(testsupport::run(gen + " " + dir.path().string() + " 8 noisy 1"), 0);
    compare_with_model((dir / "page.pbm").string(), 6);
}

}  // namespace
