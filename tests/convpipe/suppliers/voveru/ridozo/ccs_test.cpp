// Component records: listings painted back into rasters of their own and their row extents
// against a scipy.ndimage.label model, ramps against a NumPy model, placement refusals,
// records built from run lists, and allocation failures.
#include "pixr_pageops.h"

#include "alloc_walk.h"
#include "ipw_state.h"
#include "raster_pixels.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using rastertest::art;
using rastertest::pixels;
using State = testsupport::IpwState;

std::vector<unsigned char> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Blobs of a few sizes scattered over a page, with random specks.
std::vector<unsigned char> blob_page(std::mt19937& rng, int32_t w, int32_t h) {
    std::vector<unsigned char> v(static_cast<std::size_t>(w) * h);
    std::uniform_int_distribution<int32_t> px(0, w - 1), py(0, h - 1), size(1, 9);
    for (int i = 0; i < w * h / 40; ++i) {
        const int32_t x0 = px(rng), y0 = py(rng), bw = size(rng), bh = size(rng);
        for (int32_t y = y0; y < std::min(h, y0 + bh); ++y)
            for (int32_t x = x0; x < std::min(w, x0 + bw); ++x)
                if (rng() % 4) v[static_cast<std::size_t>(y) * w + x] = 1;
    }
    return v;
}

// A list as the model writes it: each record painted alone at image (0, 0) of a raster of
// its box's size, then its row extents, image coordinates.
std::string describe(IPWState* st, const CCListRecord* list) {
    std::string out;
    CCListRecord* extents = nullptr;
    EXPECT_EQ(pixrComponentsRowExtent(st, list, &extents), 0);
    const CCListRecord* e = extents;
    for (const CCListRecord* r = list; r; r = r->next, e = e ? e->next : nullptr) {
        out += "box " + std::to_string(r->x - 32) + " " + std::to_string(r->y - 32) + " " +
               std::to_string(r->width) + " " + std::to_string(r->height) + "\n";
        Pixr* own = nullptr;
        EXPECT_EQ(pixrCreateSimple(st, r->width, r->height, 1, 0, 0, 32, &own), 0);
        EXPECT_EQ(pixrPaintComponent(st, r, 32 - r->x, 32 - r->y, own), 0);
        const auto v = pixels(own->u.body);
        for (int32_t y = 0; y < r->height; ++y) {
            for (int32_t x = 0; x < r->width; ++x) out += v[static_cast<std::size_t>(y) * r->width + x] ? '1' : '0';
            out += '\n';
        }
        pixrDestroy(st, &own);
        out += "rows\n";
        if (!e) continue;
        EXPECT_EQ(e->x, r->x);
        for (int32_t k = 0; k < e->runCount; ++k)
            out += std::to_string(e->runs[k].start - 32) + " " + std::to_string(e->runs[k].end - 32) + "\n";
    }
    EXPECT_EQ(e, nullptr);
    pixrFreeComponents(st, &extents);
    return out;
}

// Listings of random pages for both connectivities and several size limits, painted back
// one by one, and the whole list painted and erased in one call, against the model.
TEST(ComponentRecords, ListingEqualsModel) {
    State s;
    testsupport::TempDir dir;
    std::string manifest;
    std::vector<rastertest::ModelResult> results;
    std::mt19937 rng(7);
    struct Limits { int32_t conn, minw, minh; };
    const Limits limits[] = {{1, 1, 1}, {0, 1, 1}, {1, 3, 1}, {1, 1, 4}, {0, 5, 5}};
    int page = 0;
    for (const int32_t w : {33, 64, 97}) {
        const int32_t h = 41;
        const auto v = blob_page(rng, w, h);
        Pixr* src = rastertest::make_raster(s.st, w, h, 1, v);
        for (const Limits& l : limits) {
            const std::string name = "p" + std::to_string(page++);
            testsupport::write_file(dir / (name + ".src"), v);
            manifest += "list " + name + " " + std::to_string(w) + " " + std::to_string(h) + " " +
                        std::to_string(l.conn) + " " + std::to_string(l.minw) + " " + std::to_string(l.minh) + "\n";
            CCListRecord* list = reinterpret_cast<CCListRecord*>(&rng);  // written over, not freed
            ASSERT_EQ(pixrFilterComponents(s.st, src, l.minw, l.minh, l.conn, &list), 0);
            results.push_back({name, bytes(describe(s.st, list))});
            if (l.minw == 1 && l.minh == 1) {
                // Every component painted back at (0, 0) rebuilds the page; erased, it is empty.
                Pixr* back = nullptr;
                ASSERT_EQ(pixrCreateSimple(s.st, w, h, 1, 0, 0, 32, &back), 0);
                EXPECT_EQ(pixrPaintComponents(s.st, list, 0, 0, 1, back), 0);
                EXPECT_EQ(pixels(back->u.body), v) << name;
                EXPECT_EQ(pixrPaintComponents(s.st, list, 0, 0, 0, back), 0);
                EXPECT_EQ(pixels(back->u.body), std::vector<unsigned char>(v.size())) << name;
                EXPECT_EQ(rastertest::dirty_frame_pixels(back->u.body), 0);
                pixrDestroy(s.st, &back);
            }
            pixrFreeComponents(s.st, &list);
            EXPECT_EQ(list, nullptr);
        }
        pixrDestroy(s.st, &src);
    }
    // Ramps over every 8-connected component of a page, into a grey page of noise.
    const int32_t w = 70, h = 29;
    const auto v = blob_page(rng, w, h);
    std::vector<unsigned char> grey(v.size());
    for (auto& g : grey) g = static_cast<unsigned char>(rng());
    testsupport::write_file(dir / "ramp.src", v);
    testsupport::write_file(dir / "ramp.grey", grey);
    manifest += "ramp ramp " + std::to_string(w) + " " + std::to_string(h) + "\n";
    Pixr* src = rastertest::make_raster(s.st, w, h, 1, v);
    Pixr* g8 = rastertest::make_raster(s.st, w, h, 8, grey);
    CCListRecord* list = nullptr;
    ASSERT_EQ(pixrFilterComponents(s.st, src, 1, 1, 1, &list), 0);
    EXPECT_EQ(pixrInterpolateComponents8(s.st, list, 0, 0, g8), 0);
    results.push_back({"ramp", pixels(g8->u.body)});
    pixrFreeComponents(s.st, &list);
    for (Pixr** p : {&src, &g8}) pixrDestroy(s.st, p);

    testsupport::write_file(dir / "manifest", bytes(manifest));
    rastertest::expect_model_agrees("ridozo/ccs_model.py", dir, results);
}

TEST(ComponentRecords, EmptyPageAndRampEnds) {
    State s;
    Pixr* blank = art(s.st, {"....", "...."});
    CCListRecord* list = nullptr;
    EXPECT_EQ(pixrFilterComponents(s.st, blank, 1, 1, 1, &list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(pixrFilterComponents(s.st, blank, 1, 1, 2, &list), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrFilterComponents(s.st, blank, 1, 1, 1, nullptr), IPW_NULL_POINTER);
    // 10 .. 0 over three pixels; a lone pixel keeps its value.
    Pixr* mask = art(s.st, {"###..#"});
    Pixr* g8 = rastertest::make_raster(s.st, 6, 1, 8, {10, 99, 0, 7, 8, 42});
    ASSERT_EQ(pixrFilterComponents(s.st, mask, 1, 1, 1, &list), 0);
    EXPECT_EQ(pixrInterpolateComponents8(s.st, list, 0, 0, g8), 0);
    EXPECT_EQ(pixels(g8->u.body), (std::vector<unsigned char>{10, 5, 0, 7, 8, 42}));
    pixrFreeComponents(s.st, &list);
    for (Pixr** p : {&blank, &mask, &g8}) pixrDestroy(s.st, p);
}

// A record whose shifted runs would leave the target's framed area, on any side, is refused
// before a pixel is written; the framed area's last column and row are still in reach.
TEST(ComponentRecords, PlacementOutsideTheFrameIsRefused) {
    State s;
    Pixr* src = art(s.st, {"##.", ".##"});
    CCListRecord* list = nullptr;
    ASSERT_EQ(pixrFilterComponents(s.st, src, 1, 1, 1, &list), 0);
    ASSERT_NE(list, nullptr);
    Pixr* target = nullptr;
    ASSERT_EQ(pixrCreateSimple(s.st, 5, 4, 1, 0, 0, 32, &target), 0);
    Pixr* g8 = nullptr;
    ASSERT_EQ(pixrCreateSimple(s.st, 5, 4, 8, 0, 0, 32, &g8), 0);
    // The record spans framed columns 32..34 and rows 32..33; the framed area is 69 x 68.
    struct Shift { const char* what; int32_t dx, dy; IPErrorCode rc; };
    const Shift shifts[] = {
        {"to the framed area's right edge", 69 - 35, 0, 0}, {"one past the right", 69 - 34, 0, 2},
        {"to the bottom edge", 0, 68 - 34, 0},             {"one past the bottom", 0, 68 - 33, 2},
        {"one past the left", -33, 0, 2},                  {"one past the top", 0, -33, 2},
    };
    for (const Shift& c : shifts) {
        SCOPED_TRACE(c.what);
        const auto before = rastertest::framed_bytes(target->u.body);
        const IPErrorCode rc = pixrPaintComponent(s.st, list, c.dx, c.dy, target);
        EXPECT_EQ(rc, c.rc);
        if (rc) {
            EXPECT_EQ(rastertest::framed_bytes(target->u.body), before);
        }
        EXPECT_EQ(pixrEraseComponent(s.st, list, c.dx, c.dy, target), c.rc);
        EXPECT_EQ(pixrInterpolateComponent8(s.st, list, c.dx, c.dy, g8), c.rc);
    }
    EXPECT_EQ(pixrPaintComponent(s.st, nullptr, 0, 0, target), IPW_NULL_POINTER);
    EXPECT_EQ(pixrPaintComponent(s.st, list, 0, 0, g8), PIXR_BAD_DEPTH);
    EXPECT_EQ(pixrInterpolateComponent8(s.st, list, 0, 0, target), PIXR_BAD_DEPTH);
    pixrFreeComponents(s.st, &list);
    for (Pixr** p : {&src, &target, &g8}) pixrDestroy(s.st, p);
}

TEST(ComponentRecords, RecordsAndExtentsInPlace) {
    State s;
    // A U shape: two runs in the top row, one below.
    CCRun r2{nullptr, 32, 32, 0, nullptr}, r3{&r2, 34, 34, 0, nullptr}, r1{&r3, 32, 34, 0, nullptr};
    CCListRecord* rec = nullptr;
    ASSERT_EQ(pixrNewComponentRecord(s.st, &r1, 32, 32, 3, 2, 3, &rec), 0);
    EXPECT_EQ(rec->runCount, 3);
    EXPECT_EQ(pixrNewComponentRecord(s.st, &r1, 32, 32, 3, 2, 3, &rec), IPW_EXPECTED_NULL);
    CCListRecord* other = nullptr;
    EXPECT_EQ(pixrNewComponentRecord(s.st, &r1, 32, 32, 3, 2, -1, &other), IPS_BAD_PARAMETER);
    // The list a callback builds: newest at the head.
    CCListRecord* head = nullptr;
    EXPECT_EQ(pixrCollectComponent(s.st, &head, 32, 32, 3, 2, 5, 3, &r1), 0);
    EXPECT_EQ(pixrCollectComponent(s.st, &head, 40, 32, 3, 1, 3, 1, &r2), 0);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->x, 40);
    EXPECT_EQ(head->next->x, 32);
    pixrFreeComponents(s.st, &head);
    // The record reduced to its row extents over itself.
    CCListRecord* same = rec;
    ASSERT_EQ(pixrComponentRowExtent(s.st, rec, &same), 0);
    EXPECT_EQ(same, rec);
    ASSERT_EQ(rec->runCount, 2);
    EXPECT_EQ(rec->runs[0].start, 32);
    EXPECT_EQ(rec->runs[0].end, 34);
    EXPECT_EQ(rec->runs[1].start, 32);
    EXPECT_EQ(rec->runs[1].end, 34);
    // A record with room for fewer runs than the component has rows is not overrun.
    CCListRecord* small = nullptr;
    ASSERT_EQ(pixrNewComponentRecord(s.st, &r2, 34, 32, 1, 1, 1, &small), 0);
    CCRun t2{nullptr, 32, 32, 0, nullptr}, t1{&t2, 32, 32, 0, nullptr};
    CCListRecord* tall = nullptr;
    ASSERT_EQ(pixrNewComponentRecord(s.st, &t1, 32, 32, 1, 2, 2, &tall), 0);
    EXPECT_EQ(pixrComponentRowExtent(s.st, tall, &small), IPS_BAD_PARAMETER);
    EXPECT_EQ(small->runs[0].start, 32);
    for (CCListRecord** p : {&rec, &small, &tall}) pixrFreeComponent(s.st, p);
    EXPECT_EQ(rec, nullptr);
    EXPECT_EQ(pixrFreeComponent(s.st, nullptr), 0);
}

TEST(ComponentRecords, AllocationFailuresLeakNothing) {
    // The listing and the row extents of its list, each failure walked: nothing stays.
    rastertest::expect_clean_allocation_failures(
        400, [](IPWState* st) { return art(st, {"#.#.#..##", "#.#....##", "...###..."}); },
        [](IPWState* st, Pixr* src, Pixr** out) {
            CCListRecord* list = nullptr;
            IPErrorCode rc = pixrFilterComponents(st, src, 1, 1, 1, &list);
            CCListRecord* extents = nullptr;
            if (!rc) rc = pixrComponentsRowExtent(st, list, &extents);
            if (!rc) {
                EXPECT_NE(extents, nullptr);
            }
            pixrFreeComponents(st, &extents);
            pixrFreeComponents(st, &list);
            if (!rc) rc = pixrCopy(st, src, out);
            return rc;
        });
}

}  // namespace
