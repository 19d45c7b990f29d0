// The colour component engine: single-colour components of random pages against
// scipy.ndimage.label per colour (white the background), fed in strips; colour merging of
// close neighbours; white pages; the argument checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "jbt_supercc.h"
#include "jbt_test_support.h"
#include "optest.h"
#include "testsupport.h"

namespace {

using jbttest::StateFixture;

// Pixels are stored row after row with no padding, so a row starts at y * w.
struct ColourPage {
    int w, h;
    std::vector<uint32_t> px;  // 0xRRGGBB
    uint32_t at(int x, int y) const { return px[size_t(y) * w + x]; }
};

// The reader: one run per stretch of equal colour of the current row.
struct Feed {
    const ColourPage* page;
    int row = 0, col = 0;
    static JbtResult read(JbtCCColourRun* run, uint8_t* end, void* data, JbtState*) {
        auto* f = static_cast<Feed*>(data);
        // The end of a row takes a call of its own that delivers no run. It also moves the feed to
        // the next row, so one feed serves successive strips.
        if (f->col >= f->page->w) {
            *end = 1;
            f->col = 0;
            f->row++;
            return 0;
        }
        const uint32_t c = f->page->at(f->col, f->row);
        // What is left of a stretch is measured again on the next call. Ten equal pixels therefore
        // arrive as runs of 5, 2 and 3.
        int n = 0;
        while (f->col + n < f->page->w && f->page->at(f->col + n, f->row) == c) ++n;
        // Split long stretches in two: the engine joins equal runs.
        if (n > 3) n = n / 2;
        run->colour = c;
        run->length = uint16_t(n);
        run->multiColour = 0;
        f->col += n;
        return 0;
    }
};

// Owns both output lists and the records in them. It must be declared after the state fixture, so
// that it is destroyed while the state still exists.
struct Out {
    JbtState* st;
    JbtAdtList* single = nullptr;
    JbtAdtList* multi = nullptr;
    explicit Out(JbtState* s) : st(s) {
        EXPECT_EQ(JbtAdt_liNew(&single, s), 0);
        EXPECT_EQ(JbtAdt_liNew(&multi, s), 0);
    }
    // The records go first, because they are reached through the list nodes that the second step
    // frees.
    ~Out() {
        for (JbtAdtList* l : {single, multi}) {
            for (JbtAdtListNode* n = l->head; n; n = n->next)
                JbtCC_freeOutRecord(st, static_cast<JbtCCOutRecord*>(n->data));
            JbtAdt_liFree(l);
        }
    }
};

JbtResult run_engine(JbtState* st, const ColourPage& p, uint32_t threshold, int strip, Out& out) {
    JbtCCEngine* e = nullptr;
    EXPECT_EQ(JbtCC_init(st, &e), 0);
    // The last row is inclusive, hence the height minus one.
    EXPECT_EQ(JbtCC_initPage(e, 0, p.h - 1, threshold, 0), 0);
    Feed f{&p};
    JbtResult rc = 0;
    // The last strip may be shorter: 61 rows in strips of 7 are eight full strips and one of 5.
    // The loop ends at the first failure, and the engine is cleaned up either way.
    for (int done = 0; done < p.h && rc == 0; done += strip)
        rc = JbtCC_doStrip(e, Feed::read, &f, std::min(strip, p.h - done), out.single, out.multi);
    JbtCC_cleanup(&e);
    EXPECT_EQ(e, nullptr);
    return rc;
}

// The record's mask from its runs (length 0: row marker; a run not right of the previous
// run's end plus one starts the next row).
std::string mask_hex(const JbtCCOutRecord* r, int64_t* pixels) {
    // The bounds are inclusive on both sides, so each extent is the difference plus one.
    const int w = r->right - r->left + 1, h = r->bottom - r->top + 1;
    std::vector<std::vector<int>> m(static_cast<size_t>(h), std::vector<int>(static_cast<size_t>(w)));
    int row = 0;
    bool marked = false;
    *pixels = 0;
    for (int k = 0; k < r->runCount; ++k) {
        const JbtCCOutRun u = r->runs[k];
        if (u.length == 0) {
            // A marker sets the row outright from its start field. The run after it belongs to
            // that row, so the rule below is skipped once.
            row = u.start, marked = true;
            continue;
        }
        // Two runs of a row have at least one clear pixel between them. After a run at 4 of length
        // 3, a start of 8 stays in the row, while 7 or less opens the next.
        if (k > 0 && !marked && u.start <= r->runs[k - 1].start + r->runs[k - 1].length) ++row;
        marked = false;
        for (int x = u.start; x < u.start + u.length; ++x) m[size_t(row)][size_t(x)] = 1, ++*pixels;
    }
    std::string s;
    char buf[3];
    for (const auto& line : m)
        for (int x = 0; x < w; x += 8) {
            int b = 0;
            // The leftmost pixel is the top bit, and columns past the width are zero. A row 10
            // pixels wide takes two bytes, the last six bits clear.
            for (int k = 0; k < 8; ++k) b = b << 1 | (x + k < w ? line[size_t(x + k)] : 0);
            std::snprintf(buf, sizeof buf, "%02x", b);
            s += buf;
        }
    return s;
}

ColourPage random_page(int w, int h, unsigned seed) {
    // White is in the palette too, so later rectangles can cut holes into earlier ones or split
    // them.
    const uint32_t palette[] = {0xFFFFFF, 0x000000, 0xFF0000, 0x00A0FF, 0x808080};
    ColourPage p{w, h, std::vector<uint32_t>(size_t(w) * h, 0xFFFFFF)};
    std::mt19937 rng(seed);
    // A page of 97 by 61 gets 197 rectangles. They overlap freely and are clipped at the right and
    // bottom edges.
    for (int b = 0; b < w * h / 30; ++b) {
        const int bx = int(rng() % unsigned(w)), by = int(rng() % unsigned(h));
        const int bw = 1 + int(rng() % 7), bh = 1 + int(rng() % 5);
        const uint32_t c = palette[rng() % 5];
        for (int y = by; y < std::min(h, by + bh); ++y)
            for (int x = bx; x < std::min(w, bx + bw); ++x) p.px[size_t(y) * w + x] = c;
    }
    return p;
}

TEST(JbtColourCC, SingleColourComponentsMatchLabelModel) {
    for (int strip : {1, 7}) {
        SCOPED_TRACE("strip " + std::to_string(strip));
        StateFixture f;
        // The strip height is also the seed, so the two rounds use different pages.
        const ColourPage p = random_page(97, 61, unsigned(strip));
        Out out(f.st);
        // The threshold 0xFFFF turns merging off, so every component must come out with a single
        // colour and the other list stays empty.
        ASSERT_EQ(run_engine(f.st, p, 0xFFFF, strip, out), 0);
        EXPECT_EQ(out.multi->count, 0);
        std::vector<std::string> ours;
        for (JbtAdtListNode* n = out.single->head; n; n = n->next) {
            auto* r = static_cast<JbtCCOutRecord*>(n->data);
            EXPECT_EQ(r->image, nullptr);
            EXPECT_EQ(r->flags, 0);
            int64_t pixels = 0;
            const std::string mask = mask_hex(r, &pixels);
            char head[64];
            // The record keeps its colour as blue, green, red. The indices run backwards to print
            // it as red, green, blue.
            std::snprintf(head, sizeof head, "%02x%02x%02x %d %d %d %d %lld ", r->bgr[2], r->bgr[1],
                          r->bgr[0], r->left, r->top, r->right, r->bottom, static_cast<long long>(pixels));
            ours.push_back(head + mask);
        }
        // The engine's output order does not matter here. Only our lines are sorted, so the model
        // has to deliver its own in this same order.
        std::sort(ours.begin(), ours.end());

        // The page goes to the model as a binary PPM: a text header, then three bytes a pixel with
        // red first.
        std::string ppm = "P6\n" + std::to_string(p.w) + " " + std::to_string(p.h) + "\n255\n";
        std::vector<unsigned char> bytes(ppm.begin(), ppm.end());
        for (uint32_t c : p.px) bytes.insert(bytes.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
        optest::Case asked;
        asked.set("name", "random page");
        asked.put("image", bytes);
        const std::vector<optest::Case> model =
            optest::model_answers("tests/imgforge/lib/jbig2/jbt/jbt_supercc_model.py", {asked});
        ASSERT_EQ(model.size(), 1u);
        const optest::Bytes& text = model[0].bytes("components");
        std::istringstream in(std::string(text.begin(), text.end()));
        std::vector<std::string> expect;
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) expect.push_back(l);
        // Guards against a comparison that passes because both sides are nearly empty.
        EXPECT_GT(expect.size(), 20u);
        EXPECT_EQ(ours, expect);
    }
}

TEST(JbtColourCC, CloseColoursMergeAtThreshold) {
    // Two touching regions of 255,0,0 and 250,0,0 (distance 25), and a blue one apart.
    ColourPage p{20, 6, std::vector<uint32_t>(120, 0xFFFFFF)};
    // Columns 1 to 4 are red and 5 to 8 the near red, in rows 1 to 3. Strips of two rows make the
    // component cross a strip border.
    for (int y = 1; y < 4; ++y)
        for (int x = 1; x < 9; ++x) p.px[size_t(y) * 20 + x] = x < 5 ? 0xFF0000 : 0xFA0000;
    p.px[5 * 20 + 15] = 0x0000FF;
    // The colours differ by 5 in red, and 5 squared is 25. So 100 merges them, while 25 itself
    // does not, as the distance must be below the threshold.
    for (uint32_t threshold : {100u, 0xFFFFu, 25u}) {
        SCOPED_TRACE(threshold);
        StateFixture f;
        Out out(f.st);
        ASSERT_EQ(run_engine(f.st, p, threshold, 2, out), 0);
        if (threshold == 100) {
            ASSERT_EQ(out.multi->count, 1);
            EXPECT_EQ(out.single->count, 1);  // the blue pixel
            auto* r = static_cast<JbtCCOutRecord*>(out.multi->head->data);
            EXPECT_EQ(r->flags, JBT_CC_OUT_MULTI | JBT_CC_OUT_MERGED);
            EXPECT_EQ((std::vector<int>{r->left, r->top, r->right, r->bottom}), (std::vector<int>{1, 1, 8, 3}));
            ASSERT_NE(r->image, nullptr);
            const auto* row = static_cast<const uint8_t*>(r->image->rows[1]);
            EXPECT_EQ((std::vector<int>{row[0], row[1], row[2]}), (std::vector<int>{255, 0, 0}));
            // Byte 21 is pixel 7 at three bytes each, the last of the eight columns. Unlike the
            // record's colour field, the image has red first.
            EXPECT_EQ((std::vector<int>{row[21], row[22], row[23]}), (std::vector<int>{250, 0, 0}));
            EXPECT_EQ(r->runCount, 3);  // one joined run a row
        } else {
            // No merging, or a distance not below the threshold: three single components.
            EXPECT_EQ(out.multi->count, 0);
            EXPECT_EQ(out.single->count, 3);
        }
    }
}

TEST(JbtColourCC, WhitePageAndArguments) {
    StateFixture f;
    ColourPage white{40, 10, std::vector<uint32_t>(400, 0xFFFFFF)};
    Out out(f.st);
    ASSERT_EQ(run_engine(f.st, white, 100, 3, out), 0);
    EXPECT_EQ(out.single->count + out.multi->count, 0);
    EXPECT_EQ(JbtCC_DefaultBgColor, 0xFFFFFFu);

    JbtCCEngine* e = nullptr;
    // A null state gives 2, as does a negative first row below. Other missing pointers give 118.
    EXPECT_EQ(JbtCC_init(nullptr, &e), 2);
    EXPECT_EQ(JbtCC_init(f.st, nullptr), 118);
    ASSERT_EQ(JbtCC_init(f.st, &e), 0);
    EXPECT_EQ(JbtCC_initPage(e, -1, 5, 100, 0), 2);
    EXPECT_EQ(JbtCC_initPage(nullptr, 0, 5, 100, 0), 118);
    EXPECT_EQ(JbtCC_doStrip(e, nullptr, nullptr, 1, out.single, out.multi), 118);
    // With zero rows the reader is not called. Feed::read would otherwise use the null data
    // pointer.
    EXPECT_EQ(JbtCC_doStrip(e, Feed::read, nullptr, 0, out.single, out.multi), 0);
    // A failing reader's code comes back unchanged.
    ASSERT_EQ(JbtCC_initPage(e, 0, 5, 100, 0), 0);
    auto failing = [](JbtCCColourRun*, uint8_t*, void*, JbtState*) -> JbtResult { return 2001; };
    EXPECT_EQ(JbtCC_doStrip(e, failing, nullptr, 2, out.single, out.multi), 2001);
    EXPECT_EQ(JbtCC_cleanup(&e), 0);
    // The first cleanup set the pointer to null, and cleaning up again must still succeed.
    EXPECT_EQ(JbtCC_cleanup(&e), 0);
}

}  // namespace
