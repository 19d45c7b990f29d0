// Shared by the colour edits' tests (invert, xyzzy, range): lists of case numbers as ints,
// and window arguments.
#pragma once

#include <deque>
#include <vector>

#include "optest.h"

namespace edittest {

inline std::vector<int> ints(const std::vector<long>& v) { return std::vector<int>(v.begin(), v.end()); }

// A window argument ("window:wi" four ints, "fwindow:wf" four doubles): one word naming
// values that live to the program's end.
template <class T>
optest::Words window_arg(const char* spec, std::vector<T> v) {
    static std::deque<std::vector<T>> held;
    held.push_back(std::move(v));
    return {reinterpret_cast<QEngWord>(spec), reinterpret_cast<QEngWord>(held.back().data()), 0};
}
inline optest::Words window_arg(std::vector<int> v) { return window_arg<int>("window:wi", std::move(v)); }

}  // namespace edittest
