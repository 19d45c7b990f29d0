// Writes the lossy tokenizer's three dilation tables as a C++ source file. Each table has
// one byte per 13-bit diamond index (the pixels within Manhattan distance 2 of a pixel p):
// bit 0 is the grown pixel, bit 1 the edge flag (p black with a white 8-neighbour).
//
// The separating table grows a white p only when that cannot join two strokes or close a
// hole: p must touch black through a 4-neighbour and be a simple point (its black
// 8-neighbours one group, not all four 4-neighbours black), and p must stay simple when
// the white 4-neighbours that the same step may grow too (set P) are counted as black.
#include <cstdio>
#include <cstdlib>

namespace {

// (row, column) of each diamond bit; negative rows lie above.
constexpr int diamond[13][2] = {{-2, 0}, {-1, -1}, {-1, 0}, {-1, 1}, {0, -2}, {0, -1}, {0, 0},
                                {0, 1},  {0, 2},   {1, -1}, {1, 0},  {1, 1},  {2, 0}};
constexpr int ring[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}};
constexpr int four[4][2] = {{-1, 0}, {0, -1}, {0, 1}, {1, 0}};

// A pixel of the diamond; outside it, the value given.
int pixel(unsigned index, int r, int c, int outside) {
    for (int b = 0; b < 13; ++b)
        if (diamond[b][0] == r && diamond[b][1] == c) return (index >> b) & 1;
    return outside;
}

// Black groups among the 8 neighbours of (r, c); pixels flagged in extra[] count as black
// but never join each other directly.
struct Ring {
    int black[8];
    int extra[8];
};

int groups(const Ring& g) {
    int label[8];
    for (int i = 0; i < 8; ++i) label[i] = (g.black[i] || g.extra[i]) ? i : -1;
    bool changed = true;
    while (changed) {
        changed = false;
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j) {
                if (label[i] < 0 || label[j] < 0 || label[i] == label[j]) continue;
                int dr = std::abs(ring[i][0] - ring[j][0]);
                int dc = std::abs(ring[i][1] - ring[j][1]);
                if (dr > 1 || dc > 1) continue;
                if (g.extra[i] && g.extra[j]) continue;
                int low = label[i] < label[j] ? label[i] : label[j];
                label[i] = label[j] = low;
                changed = true;
            }
    }
    int n = 0;
    for (int i = 0; i < 8; ++i)
        if (label[i] == i) ++n;
    return n;
}

bool all_four(const Ring& g) {
    // ring positions 1, 3, 5, 7 are the 4-neighbours
    for (int i = 1; i < 8; i += 2)
        if (!g.black[i] && !g.extra[i]) return false;
    return true;
}

Ring ring_of(unsigned index, int r, int c, int outside) {
    Ring g{};
    for (int i = 0; i < 8; ++i) g.black[i] = pixel(index, r + ring[i][0], c + ring[i][1], outside);
    return g;
}

bool simple(const Ring& g) { return groups(g) == 1 && !all_four(g); }

unsigned separating(unsigned index) {
    if (pixel(index, 0, 0, 0)) return 1;
    Ring g = ring_of(index, 0, 0, 0);
    bool touches = false;
    for (const auto& f : four) touches |= pixel(index, f[0], f[1], 0) != 0;
    if (!touches || !simple(g)) return 0;
    bool any = false;
    for (int i = 1; i < 8; i += 2) {
        int r = ring[i][0], c = ring[i][1];
        if (g.black[i]) continue;
        bool has_black = false;
        for (const auto& f : four) {
            int rr = r + f[0], cc = c + f[1];
            if (rr == 0 && cc == 0) continue;
            has_black |= pixel(index, rr, cc, 0) != 0;
        }
        if (!has_black) continue;
        // m's neighbourhood reaches two pixels beyond the diamond: m must be simple
        // whatever they hold.
        if (!simple(ring_of(index, r, c, 0)) || !simple(ring_of(index, r, c, 1))) continue;
        g.extra[i] = 1;
        any = true;
    }
    if (any && !simple(g)) return 0;
    return 1;
}

unsigned edge(unsigned index) {
    if (!pixel(index, 0, 0, 0)) return 0;
    for (const auto& n : ring)
        if (!pixel(index, n[0], n[1], 0)) return 2;
    return 0;
}

unsigned cross(unsigned index) {
    unsigned v = pixel(index, 0, 0, 0);
    for (const auto& f : four) v |= pixel(index, f[0], f[1], 0);
    return v;
}

unsigned square(unsigned index) {
    unsigned v = pixel(index, 0, 0, 0);
    for (const auto& n : ring) v |= pixel(index, n[0], n[1], 0);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s output.cpp\n", argv[0]);
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "w");
    if (!f) return 1;
    std::fprintf(f, "// Made by dilatelookup_gen from the dilation rules; do not edit.\n"
                    "#include <cstdint>\n\nnamespace imgforge::jbt {\n\n"
                    "extern const uint8_t dilate_tables[3][8192];\n"
                    "const uint8_t dilate_tables[3][8192] = {\n");
    for (int t = 0; t < 3; ++t) {
        std::fprintf(f, "  {");
        for (unsigned i = 0; i < 8192; ++i) {
            unsigned out = t == 0 ? separating(i) : t == 1 ? cross(i) : square(i);
            std::fprintf(f, "%s%u", i == 0 ? "\n   " : i % 32 ? "," : ",\n   ", out | edge(i));
        }
        std::fprintf(f, "},\n");
    }
    std::fprintf(f, "};\n\n}  // namespace imgforge::jbt\n");
    return std::fclose(f) == 0 ? 0 : 1;
}
