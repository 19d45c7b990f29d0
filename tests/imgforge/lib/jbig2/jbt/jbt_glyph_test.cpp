// Glyph identity through the lossy tokenizer: pages rendered as a scanner sees them, with
// the character of every glyph known, go through JbtTokFinal with the default options.
// No class may hold two characters (a wrong substitution prints a wrong character), and
// one character at one size in one font may need only a few classes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "jbt_tok_helpers.h"
#include "testsupport.h"

namespace {

using namespace toktest;

struct Glyph {
    int w = 0, h = 0;
    std::string label, font;
    std::string chars;  // what the shape may stand for
    int size = 0;
    std::vector<uint8_t> bits;
};

std::vector<Glyph> read_glyphs(const std::filesystem::path& file) {
    std::vector<Glyph> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        Glyph g;
        int x, y;
        std::string label, hex;
        ls >> x >> y >> g.w >> g.h >> label >> g.font >> g.size >> hex >> g.chars;
        g.label = label.substr(1, label.size() - 2);
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            g.bits.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        out.push_back(g);
    }
    return out;
}

// The token's words from the state's allocator, as the document encoder hands them in.
uint32_t* words_of(JbtState* st, const Glyph& g, uint16_t* wpr) {
    *wpr = uint16_t((g.w + 31) / 32);
    auto* w = static_cast<uint32_t*>(st->calloc(size_t(*wpr) * g.h, 4));
    const int bpr = (g.w + 7) / 8;
    for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x)
            if ((g.bits[size_t(y * bpr + x / 8)] >> (7 - x % 8)) & 1)
                w[y * *wpr + x / 32] |= 0x80000000u >> (x % 32);
    return w;
}

struct SectionResult {
    size_t tokens = 0, keys = 0, class_sum = 0, apart = 0;
    int32_t matched = 0, clustered = 0;
};

// One page of one point size, all three fonts, as one section. Below 8 pt (a 6 pt comma
// is a 4 x 5 blob, a serifed I and l differ by one pixel) the default options do merge
// some different characters; there only the counts are kept.
void run_section(int size, SectionResult& res) {
    const bool judge = size >= 8;
    SCOPED_TRACE(std::to_string(size) + " pt");
    testsupport::TempDir dir;
    std::string gen = testsupport::python() + " " +
                      (testsupport::source_dir() / "tests/imgforge/lib/jbig2/jbt/jbt_glyph_pages.py").string();
    ASSERT_EQ(testsupport::run(gen + " " + dir.path().string() + " " + std::to_string(20 + size) +
                               " noisy 4 " + std::to_string(size)),
              0);
    std::vector<Glyph> glyphs = read_glyphs(dir / "glyphs.txt");
    ASSERT_GT(glyphs.size(), 240u);

    TokFixture t;
    t.make();
    for (size_t i = 0; i < glyphs.size(); ++i) {
        JbtTokInput in{};
        in.width = uint16_t(glyphs[i].w);
        in.height = uint16_t(glyphs[i].h);
        in.pixels = words_of(t.f.st, glyphs[i], &in.wordsPerRow);
        in.data = int32_t(i);
        ASSERT_EQ(JbtTokAddToken(t.tok, &in), 0) << i;
    }
    int32_t before = 0;
    JbtTokClassCount(t.tok, &before);
    JbtAdtList* out = nullptr;
    ASSERT_EQ(JbtTokFinal(t.tok, &out), 0);

    std::vector<int> class_of(glyphs.size(), -1);
    int cls = 0;
    size_t members = 0;
    for (JbtAdtListNode* n = out->head; n; n = n->next, ++cls) {
        auto* o = static_cast<JbtTokOutClass*>(n->data);
        // The characters every member's shape may stand for: none left is a wrong
        // substitution.
        std::set<std::string> labels;
        std::string common;
        bool first = true;
        for (JbtAdtListNode* m = o->members->head; m; m = m->next) {
            auto* e = static_cast<JbtTokOutMember*>(m->data);
            const Glyph& g = glyphs[size_t(e->data)];
            class_of[size_t(e->data)] = cls;
            ++members;
            if (g.label.find(":part") != std::string::npos) continue;
            labels.insert("'" + g.label + "' " + g.font);
            if (first) {
                common = g.chars;
                first = false;
            } else {
                std::string keep;
                for (char ch : common)
                    if (g.chars.find(ch) != std::string::npos) keep += ch;
                common = keep;
            }
        }
        if (!first && common.empty()) {
            std::string all;
            for (auto& c : labels) all += c + ", ";
            if (judge)
                ADD_FAILURE() << "class " << cls << " (" << o->width << " x " << o->height
                              << ") holds " << all;
            else
                std::printf("%d pt: one class holds %s\n", size, all.c_str());
        }
    }
    EXPECT_EQ(members, glyphs.size());

    // Few classes per character and font: four copies rarely stay four classes.
    std::map<std::string, std::set<int>> per_glyph;
    for (size_t i = 0; i < glyphs.size(); ++i) {
        const Glyph& g = glyphs[i];
        if (g.label.find(":part") != std::string::npos || g.label == ".") continue;
        per_glyph[g.font + " '" + g.label + "'"].insert(class_of[i]);
    }
    size_t sum = 0;
    for (auto& [key, set] : per_glyph) {
        sum += set.size();
        if (judge && set.size() > 3) ++res.apart;
    }
    std::printf("%2d pt: %zu tokens, %d classes after matching, %d after clustering, %.2f "
                "classes per character and font\n",
                size, glyphs.size(), before, cls, double(sum) / double(per_glyph.size()));
    if (judge) {
        res.class_sum += sum;
        res.keys += per_glyph.size();
    }
    res.tokens += glyphs.size();
    res.matched += before;
    res.clustered += cls;
    EXPECT_EQ(JbtTokFreeOutput(t.tok, out, 1), 0);
}

TEST(JbtTokGlyphs, EveryClassHoldsOneCharacter) {
    SectionResult res;
    for (int size = 6; size <= 14; ++size) run_section(size, res);
    double mean = double(res.class_sum) / double(res.keys ? res.keys : 1);
    std::printf("%zu tokens, %d classes after matching, %d after clustering, %.2f classes per "
                "character, font and size from 8 pt on\n",
                res.tokens, res.matched, res.clustered, mean);
    // Four copies of a character mostly share one or two classes; all four apart in at most
    // one case in twenty.
    EXPECT_LT(mean, 1.6);
    EXPECT_LE(res.apart * 20, res.keys);
}

}  // namespace
