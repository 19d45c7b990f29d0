/*
 * Groups a page's 8-connected components into classes of identical bitmaps and writes them as a
 * JBIG2 dictionary stream and page stream. find_exact_classes fills an ExactClasses with symbol
 * entries and with instances placed in two stripes, and write_exact_classes passes these lists to
 * the token output in stream order. Entries point into the bitmaps and instances point at entries,
 * so these lists must not be reallocated between the two calls, and a copy would still point into
 * the original.
 */
#include "jbtclasses.h"

#include <algorithm>
#include <map>

#include "jbtstreams.h"

namespace benchsupport {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Page = WordPage;

// Pixels lie most significant bit first in 32-bit words: x = 33 is bit 30 of the row's second
// word.
bool black(const Page& p, int x, int y) {
    return p.words[std::size_t(y) * std::size_t(p.wpr()) + std::size_t(x / 32)] >> (31 - x % 32) & 1u;
}

// Copies the bytes the output hands over and frees the library's buffer with the state's own free.
Bytes take(jb2TokOutput* out) {
    std::uint8_t* b = nullptr;
    intptr_t n = 0;
    jb2_outTake(out, &b, &n);
    Bytes v(b, b + n);
    state()->free(b);
    return v;
}

}  // namespace

ExactClasses find_exact_classes(const Page& p) {
    struct Comp {
        int x0, y0, x1, y1;
        std::vector<std::pair<int, int>> pixels;
    };
    std::vector<int> label(std::size_t(p.width) * std::size_t(p.height), 0);
    std::vector<Comp> comps;
    std::vector<std::pair<int, int>> stack;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            if (!black(p, x, y) || label[std::size_t(y) * std::size_t(p.width) + std::size_t(x)]) continue;
            Comp c{x, y, x, y, {}};
            const int id = int(comps.size()) + 1;
            stack.push_back({x, y});
            // Marked when pushed, not when popped, so that no pixel enters the stack twice.
            label[std::size_t(y) * std::size_t(p.width) + std::size_t(x)] = id;
            while (!stack.empty()) {
                auto [cx, cy] = stack.back();
                stack.pop_back();
                c.pixels.push_back({cx, cy});
                c.x0 = std::min(c.x0, cx), c.x1 = std::max(c.x1, cx);
                c.y0 = std::min(c.y0, cy), c.y1 = std::max(c.y1, cy);
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = cx + dx, ny = cy + dy;
                        if (nx < 0 || ny < 0 || nx >= p.width || ny >= p.height || !black(p, nx, ny)) continue;
                        int& l = label[std::size_t(ny) * std::size_t(p.width) + std::size_t(nx)];
                        if (l) continue;
                        l = id;
                        stack.push_back({nx, ny});
                    }
            }
            comps.push_back(std::move(c));
        }
    ExactClasses k;
    std::map<std::vector<std::uint32_t>, int> index;  // key: w, h, then the rows
    std::vector<int> cls_of(comps.size()), members;
    for (std::size_t i = 0; i < comps.size(); ++i) {
        const Comp& c = comps[i];
        const int w = c.x1 - c.x0 + 1, h = c.y1 - c.y0 + 1, wpr = (w + 31) / 32;
        // The size is in the key because rows alone can agree: a 33 by 1 line and a 32 by 2 shape
        // can both hold FFFFFFFF 80000000.
        std::vector<std::uint32_t> key(2 + std::size_t(wpr) * std::size_t(h), 0);
        key[0] = std::uint32_t(w);
        key[1] = std::uint32_t(h);
        for (auto [x, y] : c.pixels)
            key[2 + std::size_t(y - c.y0) * std::size_t(wpr) + std::size_t((x - c.x0) / 32)] |=
                0x80000000u >> ((x - c.x0) % 32);
        // Classes are numbered by first appearance, so a fresh number is also the index of its
        // bitmap and member count.
        auto [it, fresh] = index.emplace(key, int(index.size()));
        if (fresh) {
            k.bitmaps.emplace_back(key.begin() + 2, key.end());
            members.push_back(0);
        }
        cls_of[i] = it->second;
        ++members[std::size_t(it->second)];
    }
    // Stripes split at a row no component crosses, near the middle.
    std::vector<char> crossed(std::size_t(p.height) + 1, 0);
    // Row r is crossed when a component has rows on both sides of a split there: rows 10 to 12
    // mark 11 and 12, but not 10.
    for (const Comp& c : comps)
        for (int r = c.y0 + 1; r <= c.y1; ++r) crossed[std::size_t(r)] = 1;
    // Tries rows outward from the middle, the upper first: for height 100, 50, then 49 and 51. A
    // split of 0 means none found yet.
    for (int d = 0; d < p.height && !k.split; ++d)
        for (int r : {p.height / 2 - d, p.height / 2 + d})
            if (!k.split && r > 0 && r < p.height && !crossed[std::size_t(r)]) k.split = r;
    // With no free row the first stripe takes the whole page and the second stays without
    // instances.
    if (!k.split) k.split = p.height;
    std::vector<int> where(k.bitmaps.size());
    k.section.reserve(k.bitmaps.size());
    k.single.reserve(k.bitmaps.size());
    std::vector<std::pair<int, int>> sizes(k.bitmaps.size());
    for (const auto& [key, c] : index) sizes[std::size_t(c)] = {int(key[0]), int(key[1])};
    for (std::size_t c = 0; c < k.bitmaps.size(); ++c) {
        const auto [w, h] = sizes[c];
        jb2TokSymbolEntry e{k.bitmaps[c].data(), nullptr, members[c], std::uint16_t(w), std::uint16_t(h),
                            std::uint16_t((w + 31) / 32), 0};
        auto& list = members[c] > 1 ? k.section : k.single;
        where[c] = int(list.size());
        list.push_back(e);
    }
    for (std::size_t i = 0; i < comps.size(); ++i) {
        const int c = cls_of[i];
        auto& list = members[std::size_t(c)] > 1 ? k.section : k.single;
        jb2TokSymbolEntry* e = &list[std::size_t(where[std::size_t(c)])];
        // An instance is placed by its left column and bottom row, counted from its stripe's top:
        // with split 1000, bottom 1200 becomes 200.
        const int bottom = comps[i].y1;
        if (bottom < k.split)
            k.stripe1.push_back({e, nullptr, std::uint16_t(comps[i].x0), std::uint16_t(bottom)});
        else
            k.stripe2.push_back({e, nullptr, std::uint16_t(comps[i].x0), std::uint16_t(bottom - k.split)});
    }
    return k;
}

std::pair<Bytes, Bytes> write_exact_classes(const Page& p, ExactClasses& k, int mode) {
    for (auto& e : k.section) e.exported = 0;
    for (auto& e : k.single) e.exported = 0;
    jb2TokOutput* out = nullptr;
    if (jb2_outOpen(nullptr, state(), mode, nullptr, 0, &out, nullptr) != 0) return {};
    bool ok = jb2_outSectionDict(k.section.data(), int32_t(k.section.size()), nullptr, nullptr, nullptr,
                                 nullptr, out) == 0;
    // Taken here, the section dictionary becomes a stream of its own; what follows goes to the
    // page stream.
    Bytes globals = take(out);
    const std::uint8_t status = 0;
    const int32_t zero = 0, split = k.split;
    ok = ok && jb2_outPageInfo(p.width, p.height, 300, 300, out, &status) == 0;
    ok = ok && jb2_outPageDict(k.single.data(), int32_t(k.single.size()), nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, out) == 0;
    ok = ok && jb2_outTextRegion(k.stripe1.data(), int32_t(k.stripe1.size()), p.width, k.split, 0, 0,
                                 nullptr, 1, 0, 0, out, &zero) == 0;
    ok = ok && jb2_outEndOfStripe(k.split - 1, 1, out) == 0;
    ok = ok && jb2_outTextRegion(k.stripe2.data(), int32_t(k.stripe2.size()), p.width,
                                 p.height - k.split, 0, 0, nullptr, 1, 0, 1, out, &split) == 0;
    ok = ok && jb2_outEndOfPage(out) == 0;
    Bytes page = take(out);
    jb2_outReleaseDicts(nullptr, out);
    // The close comes before the test of ok, so the output is closed after a failed step too.
    ok = jb2_outClose(out) == 0 && ok;
    if (!ok) return {};
    return {globals, page};
}


}  // namespace benchsupport
