// Shared by the render family's tests: arguments whose values a test keeps for the run,
// and cases judged by a NumPy model of this folder.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "optest.h"
#include "testsupport.h"

namespace rendertest {

// An argument entry whose value is an array kept for the rest of the test program
// ("window:wi", "fwindow:wf").
template <class T>
optest::Words held_arg(const char* spec, std::vector<T> v) {
    static std::deque<std::vector<T>> held;
    held.push_back(std::move(v));
    return {reinterpret_cast<QEngWord>(spec), reinterpret_cast<QEngWord>(held.back().data()), 0};
}

// The cases with the model's "out" added: model is a script of this folder.
inline std::vector<optest::Case> judged(const std::string& model, const std::vector<optest::Case>& cases) {
    testsupport::TempDir dir;
    const auto file = dir / "model.cases";
    optest::write_cases(file, cases);
    EXPECT_TRUE(optest::run_model(optest::model_path("tests/imgforge/ops/render/" + model), file.string()));
    return optest::read_cases(file);
}

}  // namespace rendertest
