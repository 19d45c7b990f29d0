// Piecewise-linear tables: evaluation inside, at and beyond the points with the hint left
// anywhere, whole tables of steps against the hinted walk, composition, Neville
// interpolation against exact polynomials, and window and line clipping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/colour/pwl.h"
#include "qeng_pwl.h"

namespace {

// Owns one engine table for the length of a test. The table is allocated by size first and filled
// afterwards, and y is read at each index of x, so both vectors need the same length. Pass it by
// address or through t: a copied Table would hold the same pointer and dispose of it a second
// time.
struct Table {
    QEngPiecewiseLinTable* t;
    Table(std::vector<double> x, std::vector<double> y) : t(imgforge::colour::new_pwl_table(int(x.size()))) {
        for (std::size_t i = 0; i < x.size(); ++i) {
            t->x[i] = x[i];
            t->y[i] = y[i];
        }
    }
    ~Table() { QEngDisposePiecewiseLinTable(t); }
};

TEST(PiecewiseLin, EvaluatesFromAnyHint) {
    Table two({0, 255}, {0, 1});
    Table four({0, 1, 2, 4}, {0, 10, 30, 30});
    struct Case { const char* what; Table* t; double x; double y; };
    // Outside the points the nearest segment is extended, not clamped. In two, the slope is 1/255,
    // so x = -1 gives -1/255 and x = 510 gives 2. In four, x = 1.5 lies halfway between (1, 10)
    // and (2, 30) and gives 20, while beyond x = 4 the flat last segment keeps 30.
    const Case cases[] = {
        {"middle", &two, 127.5, 0.5},
        {"below the first point", &two, -1, -1.0 / 255},
        {"beyond the last point", &two, 510, 2},
        {"at an interior point", &four, 1, 10},
        {"at the second interior point", &four, 2, 30},
        {"inside a later segment", &four, 1.5, 20},
        {"flat last segment", &four, 3, 30},
        {"beyond on a flat segment", &four, 9, 30},
        {"at the first point", &four, 0, 0},
    };
    // Hints -4 and 99 index no point of either table, and 2 and 3 none of the two-point one. The
    // hint is set anew before each call, so a result can't depend on where the call before left
    // it.
    for (const Case& c : cases)
        for (int hint : {0, 1, 2, 3, -4, 99}) {
            SCOPED_TRACE(std::string(c.what) + ", hint " + std::to_string(hint));
            c.t->t->hint = hint;
            EXPECT_NEAR(QEngInterpPieceWiseLin(c.x, c.t->t), c.y, 1e-12);
        }
    // A null table evaluates to 0.
    EXPECT_EQ(QEngInterpPieceWiseLin(1, nullptr), 0);
}

TEST(PiecewiseLin, StepsGiveTheHintedValues) {
    // Whole-table evaluation against pwl_eval called at 0, 1, 2, ... with one hint: rising
    // points whole and fractional, before 0 and past the end, and tables whose x values do
    // not rise (repeated, falling, NaN), which take the hinted walk itself.
    const double nan = std::nan("");
    struct Case { const char* what; std::vector<double> x, y; };
    const Case cases[] = {
        {"two points", {0, 65535}, {30, 65000}},
        {"whole interior points", {0, 100, 101, 300, 1023}, {5, -7, 2000, 3.25, 1023}},
        {"fractional points", {0.25, 99.5, 99.75, 500.001, 700.999}, {1, 1000, -3, 65535.7, 12}},
        {"before 0 and past the end", {-20.5, 3, 5000}, {-1, 7.5, 90}},
        {"first point past 0", {10, 20, 40}, {100, 0, 50}},
        {"repeated x", {0, 50, 50, 1000}, {0, 10, 20, 30}},
        {"falling x", {0, 600, 300, 1000}, {0, 10, 20, 30}},
        {"NaN x", {0, nan, 1000}, {0, 10, 20}},
        {"NaN y", {0, 500, 1000}, {0, nan, 20}},
    };
    // Steps 0 to 1099 run past the last point of the tables ending at 40, 700.999, 1000 and 1023,
    // so extension beyond the end is compared too. The tables ending at 65535 and 5000 are still
    // inside their last segment at step 1099.
    const std::size_t n = 1100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Table t(c.x, c.y);
        std::vector<double> want(n), got(n);
        int32_t hint = 0;
        for (std::size_t k = 0; k < n; ++k) want[k] = imgforge::colour::pwl_eval(*t.t, double(k), hint);
        imgforge::colour::pwl_eval_steps(*t.t, got.data(), n);
        // The bytes are compared because == would reject two equal NaN results and would accept 0
        // against -0. The fast path must agree with the hinted walk to the last bit.
        for (std::size_t k = 0; k < n; ++k)
            if (std::memcmp(&want[k], &got[k], sizeof(double)) != 0)
                ADD_FAILURE() << "at " << k << ": " << got[k] << ", want " << want[k];
    }
}

TEST(PiecewiseLin, ComposesCopiesAndTestsIdentity) {
    Table a({0, 1, 2}, {0, 2, 4});
    Table id({0, 2, 4}, {0, 2, 4});
    Table half({0, 2, 4}, {0, 1, 2});
    // The second table is applied to the results of the first: a gives 0, 2, 4, which id maps to
    // themselves, so the y values of a come back.
    QEngPiecewiseLinTable* c = QEngCatPiecewiseLinTables(a.t, id.t);
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(c->y[i], a.t->y[i]);
    QEngDisposePiecewiseLinTable(c);
    c = QEngCatPiecewiseLinTables(a.t, half.t);
    EXPECT_EQ(QEngIsIdentityPiecewiseLinTable(c), 1);  // halving after doubling
    QEngPiecewiseLinTable* copy = QEngCopyPiecewiseLinTable(c);
    EXPECT_EQ(copy->n, 3);
    EXPECT_EQ(QEngIsIdentityPiecewiseLinTable(a.t), 0);
    Table four({0, 1, 2, 3}, {0, 1, 2, 3});
    // Tables of different sizes, here 3 and 4 points, can't be composed and give null.
    EXPECT_EQ(QEngCatPiecewiseLinTables(a.t, four.t), nullptr);
    QEngDisposePiecewiseLinTable(c);
    QEngDisposePiecewiseLinTable(copy);
}

TEST(PiecewiseLin, NevilleMatchesPolynomialsOfItsOrder) {
    std::vector<double> x, y;
    for (int i = 0; i < 9; ++i) {
        x.push_back(i * 0.5);
        y.push_back(std::pow(i * 0.5, 3) - 2 * i * 0.5 + 1);  // a cubic
    }
    // The points lie 0.5 apart from 0 to 4 on x^3 - 2x + 1. Order 3 fits four points, which fix a
    // cubic exactly, and order 4 adds a fifth that changes nothing, so both must return the
    // polynomial up to rounding.
    Table cubic(x, y);
    for (double at : {0.1, 0.8, 2.26, 3.9, 4.0}) {
        SCOPED_TRACE(at);
        EXPECT_NEAR(QEngLagrangeInterp(at, cubic.t, 3), std::pow(at, 3) - 2 * at + 1, 1e-9);
        EXPECT_NEAR(QEngLagrangeInterp(at, cubic.t, 4), std::pow(at, 3) - 2 * at + 1, 1e-9);
    }
    // Order 0 is the nearest point, order 1 the linear evaluation.
    EXPECT_DOUBLE_EQ(QEngLagrangeInterp(1.2, cubic.t, 0), y[2]);
    // 1.3 is 0.2 from x[3] = 1.5 but 0.3 from x[2] = 1, so the nearest point has moved on from
    // y[2].
    EXPECT_DOUBLE_EQ(QEngLagrangeInterp(1.3, cubic.t, 0), y[3]);
    EXPECT_NEAR(QEngLagrangeInterp(1.2, cubic.t, 1), QEngInterpPieceWiseLin(1.2, cubic.t), 1e-12);
    EXPECT_EQ(QEngLagrangeInterp(1, cubic.t, 9), 0);  // needs 10 points
    EXPECT_EQ(QEngLagrangeInterp(1, cubic.t, -1), 0);
}

TEST(PiecewiseLin, ClipsWindowsAndLines) {
    const QEngWin a{0, 0, 10, 10}, b{5, 5, 10, 10}, c{10, 0, 5, 5};
    QEngWin r{};
    ASSERT_EQ(QEngIntersectWinWin(&a, &b, &r), 1);
    EXPECT_EQ(r.x, 5);
    EXPECT_EQ(r.y, 5);
    EXPECT_EQ(r.width, 5);
    EXPECT_EQ(r.height, 5);
    // Windows that only touch don't meet: a covers columns 0 to 9 and c starts at column 10.
    EXPECT_EQ(QEngIntersectWinWin(&a, &c, &r), 0);

    struct Case { const char* what; int32_t line[4]; int ok; int32_t clipped[4]; };
    // Line ends are inclusive, so a window of width 10 clips to 0 and 9. The result runs from the
    // lower to the higher coordinate whatever the direction given: 20 to -5 becomes 0 to 9. A
    // diagonal is refused even when it lies wholly inside.
    const Case cases[] = {
        {"horizontal, reversed, overhanging", {20, 3, -5, 3}, 1, {0, 3, 9, 3}},
        {"vertical inside", {4, 2, 4, 6}, 1, {4, 2, 4, 6}},
        {"vertical overhanging", {4, 12, 4, -3}, 1, {4, 0, 4, 9}},
        {"horizontal below the window", {0, 10, 5, 10}, 0, {}},
        {"horizontal left of the window", {-9, 2, -1, 2}, 0, {}},
        {"diagonal", {0, 0, 5, 5}, 0, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        int32_t out[4] = {};
        ASSERT_EQ(QEngIntersectLineWin(k.line, &a, out), k.ok);
        if (k.ok) {
            for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], k.clipped[i]);
        }
    }
}

}  // namespace
