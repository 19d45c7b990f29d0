// The synthetic data of the currency detector (tests/imgforge/enhance/acd_synthetic.py): raw
// mark grids made from drawn marks and the samples of CAN0010f from a drawn note, which the
// fuzz target and the benchmark load through the detector's test hook.
#pragma once

#include <iterator>

#include "enhance/acd.h"

namespace acdsynthetic {

#include "acd_synthetic_data.inc"

inline const imgforge::enhance::acd::testing::Data& data() {
    static const imgforge::enhance::acd::testing::Data d = [] {
        imgforge::enhance::acd::testing::Data out;
        const int* marks[3][3] = {{mark0_scale0, mark0_scale1, mark0_scale2},
                                  {mark1_scale0, mark1_scale1, mark1_scale2},
                                  {mark2_scale0, mark2_scale1, mark2_scale2}};
        const int counts[3] = {16, 64, 256};
        for (int t = 0; t < 3; ++t) {
            out.marks[t] = true;
            for (int s = 0; s < 3; ++s) out.mark_grids[t][s].assign(marks[t][s], marks[t][s] + counts[s]);
        }
        out.notes[0] = true;
        out.note_samples[0][0].assign(std::begin(note_res0), std::end(note_res0));
        out.note_samples[0][1].assign(std::begin(note_res1), std::end(note_res1));
        out.note_samples[0][2].assign(std::begin(note_res2), std::end(note_res2));
        return out;
    }();
    return d;
}

}  // namespace acdsynthetic
