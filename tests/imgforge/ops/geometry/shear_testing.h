// What the shear tests share: SciPy's judgement of an x shear.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "optest.h"
#include "testsupport.h"

namespace sheartest {

// The w x h 8-bit rows sheared along x by t as SciPy's affine_transform(order=1) does it
// (shear_scipy.py), the rows of the sheared width; empty when the script fails.
inline optest::Bytes scipy_shear(const std::filesystem::path& dir, const optest::Bytes& rows, unsigned w, unsigned h,
                                 double t) {
    testsupport::write_file(dir / "in.raw", rows);
    char tangent[32];
    std::snprintf(tangent, sizeof tangent, "%.17g", t);
    if (testsupport::run(testsupport::python() + " " +
                         optest::model_path("tests/imgforge/ops/geometry/shear_scipy.py").string() + " " +
                         (dir / "in.raw").string() + " " + (dir / "ref.raw").string() + " " + std::to_string(w) + " " +
                         std::to_string(h) + " " + tangent) != 0)
        return {};
    return testsupport::read_file(dir / "ref.raw");
}

}  // namespace sheartest
