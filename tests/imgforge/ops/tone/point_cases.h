// The cases of gamma_model.py (gamma and shifter against NumPy), shared by their tests.
#pragma once

#include <string>
#include <vector>

#include "optest.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace pointcases {

// Loaded on the first call and kept until the program exits, which keeps the pointers from
// cases_of valid.
inline const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/tone/gamma_model.py");
    return cases;
}

// Cases stay in the model's order; an op that no case names gives an empty list, so a loop over it
// checks nothing.
inline std::vector<const optest::Case*> cases_of(const std::string& op) {
    std::vector<const optest::Case*> of;
    for (const optest::Case& c : model_cases())
        if (c.at("op") == op) of.push_back(&c);
    return of;
}

inline QEngGenericHeader header(const optest::Case& c) {
    return optest::raster(unsigned(c.number("depth")), unsigned(c.number("parts")), unsigned(c.number("width")),
                          unsigned(c.number("lines")));
}

}  // namespace pointcases
