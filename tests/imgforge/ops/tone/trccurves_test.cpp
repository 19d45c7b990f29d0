// Knots expanded into tables against the plain rule (the curve through the exported
// evaluation at each entry, trunc(v + 0.5), NaN to 0, held within the sample range), at 8
// and 16 bits, with curves that cross the range's edges and land on halves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ops/tone/trccurves.h"
#include "qeng_pwl.h"

namespace {

TEST(TrcCurves, KnotsGiveThePlainRulesTable) {
    const double nan = std::nan("");
    struct Case { const char* what; std::vector<double> x, y; };
    const Case cases[] = {
        {"rising, within the range", {0, 0.5, 0.75, 1}, {0.1, 0.5, 0.25, 0.9}},
        {"below 0 and past the top", {0, 0.3, 0.6, 1}, {-0.4, 1.7, -0.000001, 1.2}},
        {"a falling line", {0, 1}, {1, 0}},
        {"halves", {0, 1}, {0.5, 1.5}},
        {"one point", {0}, {0.5}},
        {"a NaN", {0, 0.5, 1}, {0, nan, 1}},
    };
    for (unsigned depth : {8u, 16u})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(depth) + " bits");
            const double top = double((1u << depth) - 1);
            imgforge::tone::KnotSection s;
            s.columns.resize(2);
            // In sample units, at fractional places where the range is odd.
            for (double v : c.x) s.columns[0].push_back(v * top);
            for (double v : c.y) s.columns[1].push_back(v * top);
            const imgforge::tone::TableSet set = imgforge::tone::knots_to_tables(s, depth);
            ASSERT_EQ(set.width(), 1u);
            QEngPiecewiseLinTable curve{s.columns[0].data(), s.columns[1].data(), 0, std::int32_t(s.points())};
            for (unsigned k = 0; k < (1u << depth); ++k) {
                const double v = std::trunc(QEngInterpPieceWiseLin(double(k), &curve) + 0.5);
                const auto want = std::uint16_t(std::isnan(v) ? 0 : std::clamp(v, 0.0, top));
                if (set.tables[0][k] != want) {
                    ADD_FAILURE() << "entry " << k << ": " << set.tables[0][k] << ", want " << want;
                    break;
                }
            }
        }
}

}  // namespace
