// What the shear tests share: SciPy's judgement of an x shear.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "optest.h"
#include "testsupport.h"

namespace sheartest {

// The w x h 8-bit rows sheared along x by t as SciPy's affine_transform(order=1) does it
// (shear_scipy.py), the rows of the sheared width; empty when the script fails.
inline optest::Bytes scipy_shear(const std::filesystem::path& dir, const optest::Bytes& rows, unsigned w, unsigned h,
                                 double t) {
    optest::Case c;
    c.set("name", "shear");
    c.set("width", long(w));
    c.set("height", long(h));
    char tangent[32];
    std::snprintf(tangent, sizeof tangent, "%.17g", t);
    c.set("tangent", tangent);
    c.put("in", rows);
    optest::write_cases(dir / "shear.cases", {c});
    if (!optest::run_model(optest::model_path("tests/imgforge/ops/geometry/shear_scipy.py"),
                           (dir / "shear.cases").string() + " " + (dir / "shear.judged").string()))
        return {};
    const std::vector<optest::Case> judged = optest::read_cases(dir / "shear.judged");
    return judged.size() == 1 ? judged[0].bytes("out") : optest::Bytes{};
}

}  // namespace sheartest
