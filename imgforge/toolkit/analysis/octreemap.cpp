// The octree map: every pixel sorted into an octree of depth 8, then the lightest branches
// merged until at most "entries" colours remain, each the mean of its pixels. Exports the
// init point QEngOctreeMap.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "toolkit/analysis/colormap_frame.h"

namespace imgforge::toolkit::analysis {
namespace octreemap {
namespace {

constexpr std::uint32_t node_limit = 266817;
constexpr std::uint32_t block_nodes = 2048;
constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
// Weights are kept in 64 bits: in 32 they wrap after a few scanlines of a page, and a
// heavy branch would then look light.
constexpr std::uint64_t root_weight = std::numeric_limits<std::uint64_t>::max();

struct OctreeNode {
    std::uint32_t parent;
    std::uint32_t child[8];
    std::uint8_t mask, index, level;
    std::uint8_t centre[3];  // red, green, blue
    std::uint64_t weight;
    std::uint64_t count, sum[3];  // pixels and their sums (64 bits: no page overflows them)
};

struct OctreeMapOp {
    QEngState state;
    ColormapFrame f;
    std::vector<std::unique_ptr<OctreeNode[]>> blocks;  // nodes come 2048 at a time, set up as taken
    std::vector<std::uint32_t> free_nodes;
    std::uint32_t allocated, in_use;
    unsigned depth;
    unsigned shift[9];
    bool failed;
    // Colours met lately, each with its pixels not yet added to the deepest node it
    // reached: a colour found here walks no child links and touches no node. Flushed into
    // the nodes (and emptied) before they are pruned or read.
    std::vector<std::uint64_t> seen;        // colour + 1 in the high word, pixels in the low word
    opkit::Owned<std::uint32_t[]> seen_node;  // the node of each slot, set when it is taken
    std::vector<std::uint32_t> taken;      // the slots not empty
};

constexpr std::size_t seen_slots = std::size_t(1) << 18;
constexpr std::uint32_t seen_most = std::numeric_limits<std::uint32_t>::max();

inline std::size_t seen_slot(std::uint32_t colour) { return (colour * 2654435761u) >> 14; }

const char* const octreemap_args[] = {"entries:i", "debug:", "colormap:v", "length:v", "window:wi", "fwindow:wf",
                                      "input:h", nullptr};
const char* const map_categories[] = {"analyzers", "mapping", nullptr};
const char* const rgb_spaces[] = {"rgbLinear", "srgb", "genrgb", nullptr};
const int map_depths[] = {8, -1};

OctreeNode& node(OctreeMapOp& op, std::uint32_t i) { return op.blocks[i / block_nodes][i % block_nodes]; }

// A fresh node, or none when memory runs out.
std::uint32_t new_node(OctreeMapOp& op) noexcept {
    std::uint32_t i;
    if (!op.free_nodes.empty()) {
        i = op.free_nodes.back();
        op.free_nodes.pop_back();
    } else {
        if (op.allocated % block_nodes == 0) {
            try {
                op.blocks.emplace_back(new OctreeNode[block_nodes]);
            } catch (...) {
                return none;
            }
        }
        i = op.allocated++;
    }
    OctreeNode& n = node(op, i);
    n = OctreeNode{};
    for (std::uint32_t& c : n.child) c = none;
    ++op.in_use;
    return i;
}

void merge_into_parent(OctreeMapOp& op, std::uint32_t i) {
    OctreeNode& n = node(op, i);
    OctreeNode& p = node(op, n.parent);
    p.count += n.count;
    for (int c = 0; c < 3; ++c) p.sum[c] += n.sum[c];
    p.mask = std::uint8_t(p.mask & ~(1u << n.index));
    p.child[n.index] = none;
    n.parent = none;  // no longer in the tree
    --op.in_use;
    op.free_nodes.push_back(i);
}

// Merges every node at the deepest level into its parent, then lowers the depth.
void prune(OctreeMapOp& op) {
    std::vector<std::uint32_t> deepest;
    for (std::uint32_t i = 0; i < op.allocated; ++i) {
        const OctreeNode& n = node(op, i);
        if (n.level == op.depth && i != 0 && n.parent != none) deepest.push_back(i);
    }
    for (std::uint32_t i : deepest) merge_into_parent(op, i);
    --op.depth;
}

void add_pixels(OctreeMapOp& op, std::uint32_t i, std::uint32_t colour, std::uint64_t pixels) {
    OctreeNode& leaf = node(op, i);
    leaf.count += pixels;
    leaf.sum[0] += pixels * (colour >> 16);
    leaf.sum[1] += pixels * ((colour >> 8) & 0xff);
    leaf.sum[2] += pixels * (colour & 0xff);
}

// Adds the pixels held in every slot to its node and empties the slots.
void flush_seen(OctreeMapOp& op) {
    for (std::uint32_t k : op.taken) {
        const std::uint64_t v = op.seen[k];
        add_pixels(op, op.seen_node[k], std::uint32_t(v >> 32) - 1, std::uint32_t(v));
        op.seen[k] = 0;
    }
    op.taken.clear();
}

// Walks a pixel of colour down the tree, making the nodes it lacks, and gives slot k to
// it, holding the pixel. False when memory runs out. Kept out of the scan, whose loop then
// keeps its values in registers.
[[gnu::noinline]] bool place(OctreeMapOp& op, std::size_t k, std::uint32_t colour) {
    const unsigned char px[3] = {static_cast<unsigned char>(colour >> 16), static_cast<unsigned char>(colour >> 8),
                                 static_cast<unsigned char>(colour)};
    // Nodes are made only here, so the limit is checked before a walk.
    if (op.in_use > node_limit && op.depth > 1) {
        flush_seen(op);
        prune(op);
    }
    std::uint64_t& slot = op.seen[k];
    const bool fresh = slot == 0;
    if (!fresh) {
        // The colour held is put out, its pixels to its node.
        add_pixels(op, op.seen_node[k], std::uint32_t(slot >> 32) - 1, std::uint32_t(slot));
        slot &= ~std::uint64_t(seen_most);
    }
    std::uint32_t at = 0;
    for (unsigned level = 1; level <= op.depth; ++level) {
        OctreeNode& cur = node(op, at);
        const unsigned idx = 4u * (px[2] > cur.centre[2]) + 2u * (px[1] > cur.centre[1]) + (px[0] > cur.centre[0]);
        std::uint32_t next = cur.child[idx];
        if (next == none) {
            next = new_node(op);
            if (next == none) return false;
            OctreeNode& parent = node(op, at);  // the blocks may have grown
            OctreeNode& made = node(op, next);
            made.parent = at;
            made.index = std::uint8_t(idx);
            made.level = std::uint8_t(level);
            const int h = level < 8 ? 1 << (7 - level) : 0;
            for (int c = 0; c < 3; ++c) made.centre[c] = std::uint8_t(parent.centre[c] + ((idx >> c) & 1 ? h : -h));
            parent.child[idx] = next;
            parent.mask = std::uint8_t(parent.mask | (1u << idx));
        }
        at = next;
    }
    // Listed only once its node is set, so a failed walk leaves no slot without one.
    if (fresh) op.taken.push_back(std::uint32_t(k));
    slot = (std::uint64_t(colour) + 1) << 32 | 1;
    op.seen_node[k] = at;
    return true;
}

void take_row(void* o, const unsigned char* const* parts, std::uint32_t x0, std::uint32_t x1) {
    auto& op = *static_cast<OctreeMapOp*>(o);
    if (op.failed) return;
    const unsigned char* const red = parts[0];
    const unsigned char* const green = parts[1];
    const unsigned char* const blue = parts[2];
    std::uint64_t* const seen = op.seen.data();
    for (std::uint32_t x = x0; x < x1; ++x) {
        const std::uint32_t colour = std::uint32_t(red[x]) << 16 | std::uint32_t(green[x]) << 8 | blue[x];
        const std::size_t k = seen_slot(colour);
        const std::uint64_t v = seen[k];
        if (v >> 32 == std::uint64_t(colour) + 1 && std::uint32_t(v) != seen_most) {
            seen[k] = v + 1;
            continue;
        }
        if (!place(op, k, colour)) {
            op.failed = true;
            return;
        }
    }
}

// The reduction: while more nodes hold pixels than entries, a pass merges every node as
// light as the lightest node that survived the previous pass (the first pass: weight 1 or
// less) into its parent. Weights do not change while merging, so each pass removes one
// weight class: the nodes are taken lightest first (deeper first among equal weights, as
// the post-order walk merges children before their parent), whole classes at a time.
void reduce(OctreeMapOp& op, std::uint64_t entries, const std::vector<std::uint32_t>& live) {
    // (weight, (8 - level, node)): lightest first, deeper first among equal weights.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> nodes;
    nodes.reserve(live.size());
    std::uint64_t leaves = 0;
    for (std::uint32_t i : live) {
        const OctreeNode& n = node(op, i);
        leaves += n.count > 0;
        if (i != 0) nodes.push_back({n.weight, std::uint64_t(8 - n.level) << 32 | i});
    }
    if (leaves <= entries) return;
    std::sort(nodes.begin(), nodes.end());
    const auto remove = [&](std::uint32_t i) {
        OctreeNode& n = node(op, i);
        if (n.count > 0) {
            --leaves;
            if (node(op, n.parent).count == 0) ++leaves;
        }
        merge_into_parent(op, i);
    };
    std::size_t at = 0;
    std::uint64_t threshold = 1;
    while (leaves > entries && at < nodes.size()) {
        while (at < nodes.size() && nodes[at].first <= threshold) remove(std::uint32_t(nodes[at++].second));
        if (at < nodes.size()) threshold = nodes[at].first;
    }
}

// The nodes in the tree, deepest level first (the root last), each weighed: a node's
// weight grows by 2^shift(level) for every pixel that passes through it, so it is the
// pixels its branch holds (merged ones included), shifted, made so once the image is in.
void weigh(OctreeMapOp& op, std::vector<std::uint32_t>& live) {
    std::vector<std::uint32_t> at_level[9];
    for (std::uint32_t i = 0; i < op.allocated; ++i) {
        OctreeNode& n = node(op, i);
        if (i != 0 && n.parent == none) continue;
        n.weight = 0;
        at_level[n.level].push_back(i);
    }
    live.clear();
    for (int level = 8; level >= 0; --level) live.insert(live.end(), at_level[level].begin(), at_level[level].end());
    // A node's weight gathers its children's pixels until its own turn.
    for (std::uint32_t i : live) {
        OctreeNode& n = node(op, i);
        if (i == 0) {
            n.weight = root_weight;
            continue;
        }
        n.weight = (n.count + n.weight) << op.shift[n.level];
        node(op, n.parent).weight += n.weight >> op.shift[n.level];
    }
}

int build(void* o, ColormapFrame& f) {
    auto& op = *static_cast<OctreeMapOp*>(o);
    if (op.failed) return fail(&op.state, msg::allocation, 0, "QEngOctreeMap: Unable to allocate memory for tree node");
    flush_seen(op);
    std::vector<std::uint32_t> live;
    weigh(op, live);
    reduce(op, std::uint64_t(f.entries), live);
    // The colours are sorted after: any order of the nodes does.
    std::vector<unsigned char>& out = f.colours();
    for (std::uint32_t i : live) {
        const OctreeNode& n = node(op, i);
        if ((i != 0 && n.parent == none) || n.count == 0) continue;
        for (int c = 0; c < 3; ++c) out.push_back(static_cast<unsigned char>((n.sum[c] + n.count / 2) / n.count));
    }
    return 1;
}

// A tree holding only its root.
bool plant(OctreeMapOp& op) {
    op.blocks.clear();
    op.free_nodes.clear();
    op.allocated = op.in_use = 0;
    op.depth = 8;
    op.failed = false;
    // The slots were emptied by the last flush, unless a failure left some.
    if (op.seen.empty()) op.seen.assign(seen_slots, 0);
    // Not cleared: a slot's node is read only once the slot is taken.
    if (!op.seen_node) op.seen_node.reset(new std::uint32_t[seen_slots]);
    for (std::uint32_t k : op.taken) op.seen[k] = 0;
    op.taken.clear();
    op.taken.reserve(seen_slots);  // so that the scan never allocates
    if (new_node(op) != 0) return false;
    OctreeNode& root = node(op, 0);
    root.parent = 0;
    root.centre[0] = root.centre[1] = root.centre[2] = 128;
    root.weight = root_weight;
    return true;
}

void reset(void* o) {
    auto& op = *static_cast<OctreeMapOp*>(o);
    if (!plant(op)) op.failed = true;
}

int process(QEngState* st) { return std::launder(reinterpret_cast<OctreeMapOp*>(st))->f.process(st); }

int init(OctreeMapOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    ColormapFrame& f = op.f;
    opkit::WindowArgs& w = f.window;
    if (opkit::parse_args(argv, octreemap_args,
                          {{&f.has_entries, &f.entries}, {&f.debug}, {&f.has_colormap, &f.colormap},
                           {&f.has_length, &f.length}, {&w.has_window, &w.window}, {&w.has_fwindow, &w.fwindow},
                           {&f.has_input, &f.input}}) != 1)
        return fail(st, msg::arguments, -1, "QEngOctreeMap:  Error parsing arguments.");
    if (const int r = f.init(st, "QEngOctreeMap", true, &op, {take_row, build, reset}); r != 1) return r;
    unsigned significant = 0;
    for (std::uint32_t v = f.width; v != 0; v >>= 1) ++significant;
    const int n = 32 - int(significant);
    for (int level = 0; level <= 8; ++level) op.shift[level] = unsigned(std::max(n - level, 0));
    if (!plant(op)) return fail(st, msg::allocation, 0, "QEngOctreeMap: Unable to allocate memory for root node");
    return 1;
}

}  // namespace
}  // namespace octreemap

extern "C" IMGFORGE_API int QEngOctreeMap(QEngArgv argv, QEngState** state) {
    return opkit::run_plain_op<octreemap::OctreeMapOp>(
        state, "QEngOctreeMap", octreemap::process, [&](octreemap::OctreeMapOp& op) { return octreemap::init(op, argv); });
}

namespace octreemap {
extern const QEngFuncDesc descriptor =
    opkit::Describe("octreemap", "QEngOctreeMap", QEngOctreeMap)
        .args(octreemap_args)
        .color_spaces(rgb_spaces)
        .bit_depths(map_depths)
        .outputs(-1)
        .about("creates an image specfic color map based on octree quantization", nullptr)
        .categories(map_categories);
}  // namespace octreemap
}  // namespace imgforge::toolkit::analysis
