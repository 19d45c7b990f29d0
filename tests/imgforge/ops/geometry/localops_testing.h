// What the tests of the local pixel operations (ishift, permute, adcontrast) share:
// argument entries whose values the engine reads through pointers.
#pragma once

#include <array>
#include <deque>
#include <vector>

#include "optest.h"

namespace localtest {

// A window argument's entry ("win:wi", "fwindow:wf"): the value word points at four held
// numbers, which live as long as the program.
template <class T>
optest::Words window_entry(const char* spec, std::array<T, 4> v) {
    static std::deque<std::array<T, 4>> held;
    held.push_back(v);
    return {reinterpret_cast<QEngWord>(spec), reinterpret_cast<QEngWord>(held.back().data()), 0};
}

// An entry of "f" codes: one value word per held double.
inline optest::Words reals(const char* spec, const std::vector<double>& v) {
    static std::deque<double> held;
    optest::Words w{reinterpret_cast<QEngWord>(spec)};
    for (double x : v) {
        held.push_back(x);
        w.push_back(reinterpret_cast<QEngWord>(&held.back()));
    }
    w.push_back(0);
    return w;
}

}  // namespace localtest
