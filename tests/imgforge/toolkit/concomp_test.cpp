// Connected components against scipy.ndimage.label (3 × 3 structure, concomp_model.py) on
// random and thin planes, sub-image windows and the sample scans, and on the smaller planes
// label for label against the pixel-by-pixel pass (runs are found and written 64 samples at
// a time, so runs meet those blocks' and the vectors' edges); the root table's shape
// (a diagonal, a U); the first blob test's bounds; the second against the SciPy model of
// its search, votes and tests; arguments refused and every allocation failure of the blob
// tests leaving the planes as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/memory.h"
#include "qi_image.h"
#include "qitest.h"
#include "testsupport.h"

namespace {

using qitest::Plane;
using Box = std::array<std::int32_t, 5>;  // min x, max x, min y, max y, count

// What a labelling gives: the labels, the root table, and the components' records.
struct Labelled {
    int count = -1;
    int components = -1;
    std::vector<std::uint32_t> labels, table;
    std::vector<QiConCompInfo> info;
    std::vector<Box> boxes;  // sorted, as the model writes them
};

// Tables sized as tight as the bound allows, so that ASan sees a label past it.
std::size_t bound(std::size_t w, std::size_t h) { return ((w + 1) / 2) * ((h + 1) / 2) + 1; }

Labelled label(const QiRealImage& p, float t, int x0, int x1, int y0, int y1) {
    Labelled l;
    const std::size_t w = std::size_t(x1 - x0 + 1), h = std::size_t(y1 - y0 + 1);
    l.labels.assign(w * h, 0xdeadu);
    l.table.assign(bound(w, h), 0xdeadu);
    l.count = QiConCompRealSubImage(&p, t, l.labels.data(), l.table.data(), x0, x1, y0, y1);
    if (l.count < 0) return l;
    l.info.assign(std::size_t(l.count) + 1, QiConCompInfo{});
    l.components = QiConCompRealImageInfo(int(w), int(h), l.labels.data(), l.table.data(), l.info.data());
    for (int r = 1; r <= l.count; ++r) {
        const QiConCompInfo& c = l.info[std::size_t(r)];
        if (c.count != 0) l.boxes.push_back({c.minX, c.maxX, c.minY, c.maxY, c.count});
    }
    std::sort(l.boxes.begin(), l.boxes.end());
    return l;
}

Labelled label(const QiRealImage& p, float t) {
    return label(p, t, 0, int(p.width) - 1, 0, int(p.height) - 1);
}

std::vector<Box> boxes_of(const std::vector<unsigned char>& bytes) {
    std::vector<Box> boxes(bytes.size() / sizeof(Box));
    if (!boxes.empty()) std::memcpy(boxes.data(), bytes.data(), boxes.size() * sizeof(Box));
    return boxes;
}

// Every pixel's root stands for one model component and no two roots share one: the
// labelling is the model's up to the names of the components.
void expect_partition(const Labelled& l, const std::vector<Box>& model) {
    ASSERT_EQ(l.boxes.size(), model.size());
    EXPECT_EQ(l.boxes, model);
    EXPECT_EQ(std::size_t(l.components), model.size());
    EXPECT_EQ(l.table[0], 0u);
    for (int k = 1; k <= l.count; ++k) {
        const std::uint32_t r = l.table[std::size_t(k)];
        ASSERT_GE(r, 1u);
        ASSERT_LE(r, std::uint32_t(l.count));
        EXPECT_EQ(l.table[r], r) << "label " << k << " maps to " << r << ", which is no root";
    }
}

// Cases checked against one run of the model: each plane is written with its window, the
// model labels them all, and each labelling is compared with its components.
class ModelBatch {
public:
    void add(const QiRealImage& p, float t, int x0, int x1, int y0, int y1, std::string what) {
        char threshold[32];
        std::snprintf(threshold, sizeof threshold, "%.9g", double(t));
        optest::Case q = qitest::question("label", {{"w", std::to_string(p.width)}, {"h", std::to_string(p.height)},
                                                    {"threshold", threshold}, {"x0", std::to_string(x0)},
                                                    {"x1", std::to_string(x1)}, {"y0", std::to_string(y0)},
                                                    {"y1", std::to_string(y1)}});
        q.set("name", what);
        q.put("in", qitest::bytes_of(qitest::samples(p)));
        questions_.push_back(std::move(q));
        cases_.push_back({label(p, t, x0, x1, y0, y1), std::move(what)});
    }
    void add(const QiRealImage& p, float t, std::string what) {
        add(p, t, 0, int(p.width) - 1, 0, int(p.height) - 1, std::move(what));
    }
    void check() {
        const std::vector<optest::Case> model = optest::model_answers("tests/imgforge/toolkit/concomp_model.py", questions_);
        ASSERT_EQ(model.size(), cases_.size());
        for (std::size_t k = 0; k < cases_.size(); ++k) {
            SCOPED_TRACE(cases_[k].what);
            const Labelled& got = cases_[k].got;
            expect_partition(got, boxes_of(qitest::block(model[k], "boxes")));
            if (!model[k].has("count")) continue;
            // The pass itself, label for label and entry for entry.
            ASSERT_EQ(got.count, model[k].number("count"));
            EXPECT_EQ(got.labels, qitest::values_of<std::uint32_t>(qitest::block(model[k], "labels")));
            const std::vector<std::uint32_t> table(got.table.begin(), got.table.begin() + got.count + 1);
            EXPECT_EQ(table, qitest::values_of<std::uint32_t>(qitest::block(model[k], "table")));
        }
    }

private:
    struct Entry {
        Labelled got;
        std::string what;
    };
    std::vector<optest::Case> questions_;
    std::vector<Entry> cases_;
};

Plane random_plane(std::uint32_t w, std::uint32_t h, double density, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    return qitest::make_plane(w, h, [&](std::uint32_t, std::uint32_t) { return u(rng) < density ? 0.75 : 0.25; });
}

TEST(ConComp, RandomPlanesAgainstScipy) {
    struct Case {
        std::uint32_t w, h;
        double density;
    };
    const Case cases[] = {{64, 48, 0.3}, {64, 48, 0.45}, {97, 61, 0.55}, {33, 200, 0.2}, {200, 3, 0.5}, {31, 32, 0.7}};
    unsigned seed = 11;
    ModelBatch batch;
    for (const Case& c : cases) {
        const Plane p = random_plane(c.w, c.h, c.density, ++seed);
        batch.add(*p, 0.5f, std::to_string(c.w) + " x " + std::to_string(c.h) + " at " + std::to_string(c.density));
    }
    batch.check();
}

TEST(ConComp, ThinPlanesAgainstScipy) {
    // Thin and alternating planes use the most labels an area can have: the tables above are
    // cut to that bound, so one label more would be caught.
    struct Case {
        const char* what;
        std::uint32_t w, h;
        double (*f)(std::uint32_t, std::uint32_t);
    };
    const Case cases[] = {
        {"5 x 1 row 1 0 1 0 1", 5, 1, [](std::uint32_t x, std::uint32_t) { return x % 2 == 0 ? 1.0 : 0.0; }},
        {"1 x 9 column of dots", 1, 9, [](std::uint32_t, std::uint32_t y) { return y % 2 == 0 ? 1.0 : 0.0; }},
        {"one-pixel columns", 9, 7, [](std::uint32_t x, std::uint32_t) { return x % 2 == 0 ? 1.0 : 0.0; }},
        {"dots on even cells", 9, 7, [](std::uint32_t x, std::uint32_t y) { return x % 2 == 0 && y % 2 == 0 ? 1.0 : 0.0; }},
        {"checkerboard", 8, 8, [](std::uint32_t x, std::uint32_t y) { return (x + y) % 2 == 0 ? 1.0 : 0.0; }},
        {"checkerboard odd", 7, 5, [](std::uint32_t x, std::uint32_t y) { return (x + y) % 2 == 1 ? 1.0 : 0.0; }},
        {"one pixel", 1, 1, [](std::uint32_t, std::uint32_t) { return 1.0; }},
        {"comb joined at the bottom", 11, 6, [](std::uint32_t x, std::uint32_t y) { return x % 2 == 0 || y == 5 ? 1.0 : 0.0; }},
        {"staircase", 12, 12, [](std::uint32_t x, std::uint32_t y) { return (x + 11 - y) % 4 == 0 ? 1.0 : 0.0; }},
    };
    ModelBatch batch;
    for (const Case& c : cases) {
        const Plane p = qitest::make_plane(c.w, c.h, c.f);
        batch.add(*p, 0.5f, c.what);
    }
    batch.check();
    const Plane dots = qitest::make_plane(9, 7, cases[3].f);
    EXPECT_EQ(label(*dots, 0.5f).count, 20);  // ceil(9 / 2) × ceil(7 / 2)
}

TEST(ConComp, SubImageWindowsAgainstScipy) {
    const Plane p = random_plane(50, 40, 0.45, 5);
    const int windows[][4] = {{0, 49, 0, 39}, {10, 30, 5, 25}, {0, 0, 0, 39}, {49, 49, 0, 0}, {3, 47, 38, 39}, {20, 20, 20, 20}};
    ModelBatch batch;
    for (const auto& w : windows)
        batch.add(*p, 0.5f, w[0], w[1], w[2], w[3],
                     "window " + std::to_string(w[0]) + ".." + std::to_string(w[1]) + " x " + std::to_string(w[2]) + ".." +
                         std::to_string(w[3]));
    batch.check();
}

// Runs that start, end or join the row above at the edges of the 8-sample vectors and the
// 64-sample blocks (and one past), on widths around them, in windows whose rows start off
// any such edge, and up to the last label of the area.
TEST(ConComp, RunsAtVectorAndBlockEdges) {
    ModelBatch batch;
    const std::uint32_t widths[] = {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 127, 128, 129, 200};
    for (const std::uint32_t w : widths) {
        // Rows of runs of lengths 1 to 9 starting at every column offset, with the row above
        // shifted by one, two or three, so starts and ends fall on every edge over the rows.
        const Plane p = qitest::make_plane(w, 12, [](std::uint32_t x, std::uint32_t y) {
            const std::uint32_t period = 2 + y % 9, length = 1 + y % (period - 1 + 1);
            return (x + y * (1 + y % 3)) % (period + 1) < length ? 1.0 : 0.0;
        });
        batch.add(*p, 0.5f, "runs, width " + std::to_string(w));
    }
    // Edges of a block met exactly: foreground from a column to the row's end, one column set,
    // a full row under a row with one pixel at each edge, a run ending on the area's last label.
    for (const std::uint32_t edge : {7u, 8u, 15u, 16u, 62u, 63u, 64u, 65u, 127u, 128u}) {
        const Plane p = qitest::make_plane(130, 6, [edge](std::uint32_t x, std::uint32_t y) {
            switch (y) {
                case 0: return x >= edge ? 1.0 : 0.0;
                case 1: return x == edge ? 1.0 : 0.0;
                case 2: return x == edge + 2 || x + 1 == edge ? 1.0 : 0.0;  // NE and NW of row 3
                case 3: return x > edge && x < edge + 2 ? 1.0 : 0.0;
                case 4: return x % 64 == 0 || x % 64 == 63 || x + 1 == edge ? 1.0 : 0.0;
                default: return x + 1 >= edge ? 1.0 : 0.0;
            }
        });
        batch.add(*p, 0.5f, "edge " + std::to_string(edge));
        batch.add(*p, 0.5f, int(edge % 7), int(edge % 7) + 64, 0, 5, "edge " + std::to_string(edge) + ", 65 wide window");
    }
    const Plane full = qitest::make_plane(131, 4, [](std::uint32_t, std::uint32_t) { return 1.0; });
    batch.add(*full, 0.5f, "all foreground");
    batch.add(*full, 0.5f, 3, 129, 1, 3, "all foreground, window");
    unsigned seed = 40;
    for (const std::uint32_t w : {63u, 64u, 65u, 100u, 129u, 150u}) {
        const Plane p = random_plane(w, 60, 0.5 + 0.05 * (w % 5), ++seed);
        batch.add(*p, 0.5f, "random, width " + std::to_string(w));
        batch.add(*p, 0.5f, 1, int(w) - 2, 3, 58, "random, width " + std::to_string(w) + ", window");
        // Long runs of both kinds: a run of samples carries over several blocks.
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(0, 1);
        bool on = false;
        const Plane runs = qitest::make_plane(w, 60, [&](std::uint32_t, std::uint32_t) {
            if (u(rng) < 0.08) on = !on;
            return on ? 0.9 : 0.1;
        });
        batch.add(*runs, 0.5f, "long runs, width " + std::to_string(w));
    }
    // Samples that compare false: NaN is background.
    const Plane nan = qitest::make_plane(70, 5, [](std::uint32_t x, std::uint32_t y) {
        return (x + y) % 5 == 0 ? std::nan("") : x % 3 != 0 ? 1.0 : 0.0;
    });
    batch.add(*nan, 0.5f, "NaN samples");
    batch.check();
}

// Records from labels a labelling did not make: runs of different labels side by side,
// several labels to one root, labels whose root is 0, against the records as defined (every
// pixel in row order).
TEST(ConComp, InfoOfAnyLabels) {
    std::mt19937 rng(3);
    for (const std::uint32_t w : {1u, 5u, 16u, 63u, 64u, 65u, 130u, 200u}) {
        SCOPED_TRACE("width " + std::to_string(w));
        const std::uint32_t h = 9, labels_used = 7;
        std::vector<std::uint32_t> labels(std::size_t(w) * h), table{0, 2, 2, 3, 0, 5, 3, 5};
        for (std::size_t k = 0; k < labels.size(); ++k)
            labels[k] = k > 0 && rng() % 4 != 0 ? labels[k - 1] : std::uint32_t(rng() % (labels_used + 1));
        std::vector<QiConCompInfo> want(labels_used + 1), got(labels_used + 1);
        int components = 0;
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::uint32_t r = table[labels[std::size_t(y) * w + x]];
                if (r == 0) continue;
                QiConCompInfo& c = want[r];
                const auto xx = std::int32_t(x), yy = std::int32_t(y);
                if (c.count++ == 0) {
                    c.minX = c.maxX = xx;
                    c.minY = c.maxY = yy;
                    ++components;
                }
                c.minX = std::min(c.minX, xx);
                c.maxX = std::max(c.maxX, xx);
                c.minY = std::min(c.minY, yy);
                c.maxY = std::max(c.maxY, yy);
            }
        EXPECT_EQ(QiConCompRealImageInfo(int(w), int(h), labels.data(), table.data(), got.data()), components);
        for (std::uint32_t r = 0; r <= labels_used; ++r) {
            SCOPED_TRACE("root " + std::to_string(r));
            EXPECT_EQ((Box{got[r].minX, got[r].maxX, got[r].minY, got[r].maxY, got[r].count}),
                      (Box{want[r].minX, want[r].maxX, want[r].minY, want[r].maxY, want[r].count}));
        }
    }
}

TEST(ConComp, SampleScansAgainstScipy) {
    IMGF_REQUIRE_CORPUS();
    for (const char* name : {"feyn.tif", "rabi.png"}) {
        SCOPED_TRACE(name);
        const auto file = testsupport::corpus_dir() / name;
        if (!std::filesystem::exists(file)) continue;
        optest::Case q = qitest::question("corpus");
        q.put("image", testsupport::read_file(file));
        const optest::Case scan = qitest::ask("concomp_model.py", q);
        ASSERT_TRUE(scan.has("w") && scan.has("h"));
        const auto w = std::uint32_t(scan.number("w")), h = std::uint32_t(scan.number("h"));
        const auto& ink = qitest::block(scan, "ink");
        ASSERT_EQ(ink.size(), std::size_t(w) * h);
        Plane p(QiRealImageNewFromByteArray(w, h, ink.data(), 0));
        ASSERT_NE(p, nullptr);
        const auto model = boxes_of(qitest::block(scan, "boxes"));
        EXPECT_GT(model.size(), 500u);
        expect_partition(label(*p, 0.5f), model);
    }
}

TEST(ConComp, DiagonalIsOneComponentAndUHasOneRoot) {
    const Plane diagonal = qitest::make_plane(6, 6, [](std::uint32_t x, std::uint32_t y) { return x == y ? 1 : 0; });
    const Labelled d = label(*diagonal, 0.5f);
    EXPECT_EQ(d.count, 1);
    EXPECT_EQ(d.boxes, (std::vector<Box>{{0, 5, 0, 5, 6}}));
    const Plane anti = qitest::make_plane(6, 6, [](std::uint32_t x, std::uint32_t y) { return x + y == 5 ? 1 : 0; });
    EXPECT_EQ(label(*anti, 0.5f).components, 1);

    // Two arms labelled apart, joined only on the bottom row: one root for every pixel.
    const Plane u = qitest::make_plane(5, 4, [](std::uint32_t x, std::uint32_t y) { return x == 0 || x == 4 || y == 3 ? 1 : 0; });
    const Labelled l = label(*u, 0.5f);
    EXPECT_EQ(l.count, 2);
    EXPECT_EQ(l.components, 1);
    EXPECT_EQ(l.table[1], l.table[2]);
    EXPECT_EQ(l.boxes, (std::vector<Box>{{0, 4, 0, 3, 11}}));
    const std::uint32_t root = l.table[1];
    EXPECT_EQ(l.info[root].count, 11);
}

TEST(ConComp, EmptyAndRefused) {
    const Plane empty = qitest::make_plane(7, 3, [](std::uint32_t, std::uint32_t) { return 0.5; });
    const Labelled e = label(*empty, 0.5f);  // nothing above the threshold
    EXPECT_EQ(e.count, 0);
    EXPECT_EQ(e.components, 0);
    EXPECT_EQ(e.table[0], 0u);
    EXPECT_TRUE(std::all_of(e.labels.begin(), e.labels.end(), [](std::uint32_t v) { return v == 0; }));

    std::vector<std::uint32_t> labels(100, 7), table(100, 7);
    struct Case {
        const char* what;
        int x0, x1, y0, y1;
    };
    const Case refused[] = {{"x1 past the width", 0, 7, 0, 2}, {"y1 past the height", 0, 6, 0, 3},
                            {"x1 before x0", 4, 3, 0, 2},    {"negative x0", -1, 3, 0, 2}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        QiStatusClear();
        EXPECT_EQ(QiConCompRealSubImage(empty.get(), 0.f, labels.data(), table.data(), c.x0, c.x1, c.y0, c.y1), -1);
        EXPECT_EQ(QiErrorGetLastError(), QI_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(labels[0], 7u);
    }
    EXPECT_EQ(QiConCompRealImage(nullptr, 0.f, labels.data(), table.data()), -1);
    EXPECT_EQ(QiConCompRealImageInfo(3, 3, labels.data(), table.data(), nullptr), -1);
    EXPECT_EQ(QiBlobDetectionTestSizeStep1(nullptr, 0.5f, 0.02), -1);
    const Plane other = qitest::make_plane(6, 3, [](std::uint32_t, std::uint32_t) { return 1; });
    EXPECT_EQ(QiBlobDetectionTestSizeStep2(empty.get(), other.get()), -1);
    QiStatusClear();
}

// A plane of 500 × 200 (lower bound 10, upper 20, at least 6 pixels) with filled boxes.
Plane blob_page(const std::vector<std::array<std::uint32_t, 4>>& boxes) {
    return qitest::make_plane(500, 200, [&](std::uint32_t x, std::uint32_t y) {
        for (const auto& b : boxes)
            if (x >= b[0] && x < b[0] + b[2] && y >= b[1] && y < b[1] + b[3]) return 0.5 + 0.01 * double(b[2]);
        return 0.0;
    });
}

TEST(BlobStep1, SizeBounds) {
    struct Case {
        const char* what;
        std::uint32_t w, h;
        bool kept;
    };
    const Case cases[] = {
        {"12 x 12 square", 12, 12, true},     {"12 x 30: taller than the upper bound", 12, 30, false},
        {"10 x 10: not above the lower", 10, 10, false}, {"11 x 20: at the upper bound", 11, 20, true},
        {"11 x 21", 11, 21, false},           {"20 x 20", 20, 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Plane p = blob_page({{100, 50, c.w, c.h}});
        const Plane before = blob_page({{100, 50, c.w, c.h}});
        EXPECT_EQ(QiBlobDetectionTestSizeStep1(p.get(), 0.1f, 0.02), c.kept ? 1 : 0);
        if (c.kept) EXPECT_EQ(qitest::samples(*p), qitest::samples(*before));
        else EXPECT_EQ(QiRealImageGetMax(p.get()), 0.f);
    }
    // Several at once: only the passing ones stay, with their samples.
    Plane p = blob_page({{10, 10, 12, 12}, {100, 10, 12, 30}, {200, 10, 10, 10}, {300, 100, 15, 15}});
    EXPECT_EQ(QiBlobDetectionTestSizeStep1(p.get(), 0.1f, 0.02), 2);
    const Plane want = blob_page({{10, 10, 12, 12}, {300, 100, 15, 15}});
    EXPECT_EQ(qitest::samples(*p), qitest::samples(*want));
}

TEST(BlobStep1, ShapeAndDensity) {
    // A 16 × 16 ring of 1 pixel fills under a quarter of its box. At a fraction of 0.01
    // (lower bound 5) a box of 18 × 9 passes and one of 20 × 9 is more than twice as wide.
    Plane ring = qitest::make_plane(500, 200, [](std::uint32_t x, std::uint32_t y) {
        const bool in = x >= 50 && x < 66 && y >= 50 && y < 66;
        return in && (x == 50 || x == 65 || y == 50 || y == 65) ? 1 : 0;
    });
    EXPECT_EQ(QiBlobDetectionTestSizeStep1(ring.get(), 0.5f, 0.02), 0);
    Plane flat = blob_page({{100, 50, 18, 9}, {200, 50, 20, 9}});
    EXPECT_EQ(QiBlobDetectionTestSizeStep1(flat.get(), 0.1f, 0.01), 1);
    EXPECT_EQ(QiRealImageGetPixel(flat.get(), 205, 52), 0.f);
    EXPECT_GT(QiRealImageGetPixel(flat.get(), 105, 52), 0.f);
}

TEST(BlobStep1, EmptyPlaneIsCleared) {
    Plane p = qitest::make_plane(500, 200, [](std::uint32_t x, std::uint32_t) { return x % 3 == 0 ? 0.25 : -1.0; });
    EXPECT_EQ(QiBlobDetectionTestSizeStep1(p.get(), 0.5f, 0.02), 0);
    EXPECT_EQ(QiRealImageGetMin(p.get()), 0.f);
    EXPECT_EQ(QiRealImageGetMax(p.get()), 0.f);
}

TEST(BlobSteps, ThinPlanesStayInTheirTables) {
    // Planes that use the most labels their size allows: a table of W × H ÷ 3 + 2 entries
    // would be overrun (the sanitizer's build catches that).
    auto dots = [](std::uint32_t x, std::uint32_t y) { return x % 2 == 0 && y % 2 == 0 ? 1.0 : 0.0; };
    for (const auto& size : {std::array<std::uint32_t, 2>{5, 1}, {1, 5}, {9, 7}, {2, 2}}) {
        SCOPED_TRACE(std::to_string(size[0]) + " x " + std::to_string(size[1]));
        Plane p = qitest::make_plane(size[0], size[1], dots);
        EXPECT_EQ(QiBlobDetectionTestSizeStep1(p.get(), 0.5f, 0.02), 0);
        EXPECT_EQ(QiRealImageGetMax(p.get()), 0.f);
        Plane mask = qitest::make_plane(size[0], size[1], dots);
        Plane image = qitest::make_plane(size[0], size[1], dots);
        EXPECT_EQ(QiBlobDetectionTestSizeStep2(mask.get(), image.get()), 0);
    }
}

// A mask of soft blobs (samples 0.5 to 1) and an image with a bright blob near each, some
// of a size that passes and some not, over noise below every threshold.
struct Step2Planes {
    Plane mask, image;
};
Step2Planes step2_planes(std::uint32_t w, std::uint32_t h, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::array<int, 5>> blobs;  // x, y, w, h, image value in 1/8
    std::uniform_int_distribution<int> side(1, 40), at_x(0, int(w) - 1), at_y(0, int(h) - 1), value(2, 8);
    for (int k = 0; k < 25; ++k) blobs.push_back({at_x(rng), at_y(rng), side(rng), side(rng), value(rng)});
    Step2Planes s;
    s.mask = qitest::make_plane(w, h, [&](std::uint32_t x, std::uint32_t y) {
        for (const auto& b : blobs)
            if (int(x) >= b[0] && int(x) < b[0] + b[2] / 2 + 1 && int(y) >= b[1] && int(y) < b[1] + b[3] / 2 + 1)
                return 0.5 + 0.125 * ((x + y) % 5);
        return 0.0;
    });
    std::uniform_int_distribution<int> noise(0, 1);
    s.image = qitest::make_plane(w, h, [&](std::uint32_t x, std::uint32_t y) {
        double v = 0.125 * noise(rng);
        for (const auto& b : blobs)
            if (int(x) >= b[0] && int(x) < b[0] + b[2] && int(y) >= b[1] && int(y) < b[1] + b[3])
                v = std::max(v, 0.125 * b[4]);
        return v;
    });
    return s;
}

TEST(BlobStep2, AgainstSciPyModel) {
    int total = 0;
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::uint32_t w = 400, h = 300;
        Step2Planes s = step2_planes(w, h, seed);
        optest::Case q = qitest::question("step2", {{"w", std::to_string(w)}, {"h", std::to_string(h)}});
        q.put("mask", qitest::bytes_of(qitest::samples(*s.mask)));
        q.put("image", qitest::bytes_of(qitest::samples(*s.image)));
        const optest::Case model = qitest::ask("concomp_model.py", q);
        ASSERT_TRUE(model.has("kept"));
        const int got = QiBlobDetectionTestSizeStep2(s.mask.get(), s.image.get());
        EXPECT_EQ(got, model.number("kept"));
        EXPECT_EQ(qitest::samples(*s.image), qitest::values_of<float>(qitest::block(model, "out")));
        total += got;
    }
    EXPECT_GT(total, 4);  // the planes exercise the passing path, not only the refusals
}

TEST(BlobSteps, FailedAllocationLeavesPlanesUntouched) {
    Step2Planes s = step2_planes(120, 90, 9);
    const auto mask = qitest::samples(*s.mask), image = qitest::samples(*s.image);
    int failures = 0;
    for (long n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        QiStatusClear();
        const long before = imgforge::memory_testing::allocation_count();
        imgforge::memory_testing::fail_allocation(n);
        const int r = QiBlobDetectionTestSizeStep2(s.mask.get(), s.image.get());
        imgforge::memory_testing::fail_allocation(0);
        if (imgforge::memory_testing::allocation_count() - before < n) break;
        ++failures;
        EXPECT_EQ(r, -1);
        EXPECT_EQ(QiErrorGetLastError(), QI_ERR_ALLOCATE);
        EXPECT_EQ(qitest::samples(*s.image), image);
        EXPECT_EQ(qitest::samples(*s.mask), mask);
    }
    EXPECT_GE(failures, 4);
    Plane p = blob_page({{100, 50, 12, 12}});
    const auto page = qitest::samples(*p);
    for (long n = 1; n <= 3; ++n) {
        SCOPED_TRACE("step 1, allocation " + std::to_string(n));
        QiStatusClear();
        imgforge::memory_testing::fail_allocation(n);
        const int r = QiBlobDetectionTestSizeStep1(p.get(), 0.1f, 0.02);
        imgforge::memory_testing::fail_allocation(0);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(QiErrorGetLastError(), QI_ERR_ALLOCATE);
        EXPECT_EQ(qitest::samples(*p), page);
    }
    QiStatusClear();
}

}  // namespace
