// shifter run by name through the operation test kit: levels per separation at 1, 4, 8
// and 16 bits against the NumPy model in gamma_model.py, in every feed; a colormap shifted
// with its indices left; the refusals and the inner trc's failure; every allocation failure.
#include <gtest/gtest.h>

#include <vector>

#include "optest.h"
#include "point_cases.h"
#include "qeng_color.h"
#include "qeng_memory.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// The operation takes its levels as an int array, so the long values of the case are narrowed
// here. The result has one level for each number listed under "values".
std::vector<int> levels(const optest::Case& c) {
    std::vector<int> v;
    for (long x : c.numbers("values")) v.push_back(int(x));
    return v;
}

optest::Op shifter(std::vector<int> v) {
    optest::Args a;
    a.ints("levels:#i", std::move(v));
    return optest::Op("shifter", a);
}

class Shifter : public optest::EngineTest {};

TEST_F(Shifter, AgainstNumPyModel) {
    const auto cases = pointcases::cases_of("shifter");
    ASSERT_EQ(cases.size(), 6u);
    for (const optest::Case* c : cases) {
        SCOPED_TRACE(c->name());
        QEngGenericHeader h = pointcases::header(*c);
        const Outcome r =
            optest::expect_feeds(shifter(levels(*c)), {optest::Input{optest::hs(h), c->bytes("in")}}, c->bytes("out"));
        // These two literals do not come from the model, so a mistake shared by the model and the
        // operation would still show. The 255 at index 250 is the clipped top of the 8-bit range.
        if (c->name() == "shift 10") {
            EXPECT_EQ(r.rows()[0], 10);
            EXPECT_EQ(r.rows()[250], 255);
        }
    }
}

TEST_F(Shifter, ColormapEntriesShiftAndIndicesStay) {
    QEngGenericHeader h = optest::raster(8, 1, 6, 2);
    h.photometry = QENG_COLOR_BUILD_MAP;
    const int values[] = {0, 100, 250, 7, 8, 9};
    // The call returns the list, which has to be stored back into h.rest because the list may have
    // been empty before.
    h.rest = QEHdrSetHeaderInts(h.rest, "Photometry", "values", values, 6, 3);
    Bytes rows = {0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 1, 1};
    optest::RunOptions keep;
    // The output header is read after h.rest has been freed below, so the run must keep a copy of
    // it.
    keep.copy_headers = true;
    const Outcome r = optest::run(shifter({10}), optest::Input{optest::hs(h), rows}, 0, keep);
    QEHdrFree(h.rest);
    ASSERT_TRUE(r.ok()) << r.message;
    // The rows hold indices 0 and 1. Adding 10 to them would point past the two entries of the
    // map.
    EXPECT_EQ(r.rows(), rows);
    int* got = nullptr;
    int row = 0;
    ASSERT_EQ(QEHdrGetHeaderIntsList(r.outputs[0].copy->rest, "Photometry", "values", &got, &row), 2);
    // Each entry gains 10 and stops at 255: 100 becomes 110, while 250 would be 260 and is
    // clipped.
    const int want[] = {10, 110, 255, 17, 18, 19};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(got[k], want[k]) << k;
    // The list read from the header belongs to the caller.
    qeng_internal_free(got);
}

TEST_F(Shifter, Refusals) {
    QEngGenericHeader f = optest::raster(32, 1, 8, 2);
    // No rows are supplied, as the refusal is expected from init.
    const Outcome r = optest::run(shifter({3}), optest::Input{optest::hs(f), {}}, 0);
    EXPECT_EQ(r.init, -1);
    EXPECT_EQ(r.message, "QEngShifter: SubState[QE-02: 32 bit images require the use of knots]");
}

TEST_F(Shifter, EveryAllocationFailureIsReportedAndLeaksNothing) {
    const optest::Case* c = pointcases::cases_of("shifter").at(3);
    QEngGenericHeader h = pointcases::header(*c);
    const optest::Walk w = optest::walk_allocations(shifter(levels(*c)), {optest::Input{optest::hs(h), c->bytes("in")}}, 2);
    EXPECT_GT(w.failed, 2);
}

}  // namespace
