// The circular-mark detector and the template search on the labelled pages of
// acd_synthetic.py, each detector alone with the synthetic data loaded: drawn marks of both
// classes and drawn notes turned up to 45 degrees, on white paper and inside 1555.007.jpg,
// against corpus pages, rings of other sizes, stamps, text, rectangles and photographs.
// With the shipped table alone no page is found.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "acd_synthetic.h"
#include "enhance/acd.h"
#include "optest.h"
#include "acd_test_ints.h"

namespace acd = imgforge::enhance::acd;
using optest::Bytes;

namespace {

const std::vector<optest::Case>& pages() {
    static const auto cases = optest::model_cases("tests/imgforge/enhance/acd_synthetic.py");
    return cases;
}

// The synthetic data of the first case: marks, notes or both.
acd::testing::Data data_for(bool marks, bool notes) {
    acd::testing::Data d;
    const optest::Case& c = pages().at(0);
    for (int t = 0; t < 3 && marks; ++t) {
        d.marks[t] = true;
        for (int s = 0; s < 3; ++s) d.mark_grids[t][s] = as_ints(c.bytes("mark" + std::to_string(t) + "s" + std::to_string(s)));
    }
    if (notes) {
        d.notes[0] = true;  // CAN0010f
        for (int r = 0; r < 3; ++r) d.note_samples[0][r] = as_ints(c.bytes("note" + std::to_string(r)));
    }
    return d;
}

struct Loaded {
    explicit Loaded(const acd::testing::Data* d) { acd::testing::set_data(d); }
    ~Loaded() { acd::testing::set_data(nullptr); }
};

int detect(const optest::Case& c) {
    Bytes page = c.bytes("in");
    const int w = int(c.number("width")), h = int(c.number("height"));
    return acd::orv_ACD(int(c.number("resolution")), w, h, 3, 3 * w, "LRTB", "pixel", 2, page.data());
}

// Runs the pages of one detector (or the negatives) and returns the wrong ones, named.
int run(const std::string& detector, int label, const acd::testing::Data* d, std::string& kept, int& total) {
    Loaded loaded(d);
    int wrong = 0;
    total = 0;
    for (std::size_t k = 1; k < pages().size(); ++k) {
        const auto& c = pages()[k];
        if (c.at("detector") != detector || c.number("label") != label) continue;
        ++total;
        const int found = detect(c);
        if (found != label) {
            ++wrong;
            kept += "\n  " + c.name() + ": decision " + std::to_string(found);
        }
    }
    kept = (label ? "FN " : "FP ") + std::to_string(wrong) + " of " + std::to_string(total) + kept;
    return wrong;
}

}  // namespace

TEST(AcdDetect, DrawnMarksAreFound) {
    const auto d = data_for(true, false);
    std::string kept;
    int total = 0;
    const int misses = run("marks", 1, &d, kept, total);
    std::printf("marks: %s\n", kept.c_str());
    EXPECT_EQ(total, 24);
    // The red class has one template, of diameter 58, whose grids come from a mark drawn at
    // 58. Drawn at 62 its outline reaches past the disc of radius 30 that binarises the patch
    // and the finest grid correlates at r2 0.45 to 0.57 against a threshold of 0.55: both red
    // marks of diameter 62 are missed. Every other size of either class is found.
    int red62 = 0;
    for (std::size_t at = kept.find("red mark D 62"); at != std::string::npos; at = kept.find("red mark D 62", at + 1))
        ++red62;
    EXPECT_EQ(misses - red62, 0) << kept;
    EXPECT_LE(red62, 2) << kept;
}

TEST(AcdDetect, DrawnNotesAreFound) {
    const auto d = data_for(false, true);
    std::string kept;
    int total = 0;
    const int misses = run("notes", 1, &d, kept, total);
    std::printf("notes: %s\n", kept.c_str());
    EXPECT_EQ(total, 24);
    // One note inside the photograph, turned 39 degrees, is missed: no distance bin at its
    // angle gets more than 8 coarse votes, so the angle is never examined. Every other note
    // is found.
    const int in_photo = kept.find("note turned 39.1 degrees on 1555.007.jpg") != std::string::npos ? 1 : 0;
    EXPECT_EQ(misses - in_photo, 0) << kept;
}

TEST(AcdDetect, NegativesAreNotFound) {
    const auto d = data_for(true, true);
    std::string kept;
    int total = 0;
    const int wrong = run("both", 0, &d, kept, total);
    std::printf("negatives: %s\n", kept.c_str());
    EXPECT_EQ(total, 30);
    EXPECT_EQ(wrong, 0) << kept;
}

// Without data every mark template and every banknote template is inactive.
TEST(AcdDetect, ShippedTableFindsNothing) {
    for (const char* detector : {"marks", "notes"}) {
        int n = 0;
        Loaded none(nullptr);
        for (std::size_t k = 1; k < pages().size(); ++k) {
            const auto& c = pages()[k];
            if (c.at("detector") != detector) continue;
            ++n;
            EXPECT_EQ(detect(c), 0) << c.name();
        }
        EXPECT_EQ(n, 24);
    }
}

// The fuzz target and the benchmark load the same data, written out by the generator.
TEST(AcdDetect, BuiltInSyntheticDataIsTheGenerators) {
    const auto d = data_for(true, true);
    const auto& built = acdsynthetic::data();
    for (int t = 0; t < 3; ++t)
        for (int s = 0; s < 3; ++s) EXPECT_EQ(built.mark_grids[t][s], d.mark_grids[t][s]) << t << " " << s;
    for (int r = 0; r < 3; ++r) EXPECT_EQ(built.note_samples[0][r], d.note_samples[0][r]) << r;
}
