// The int blocks of the currency detector's model cases (little-endian, as NumPy writes them).
#pragma once

#include <cstring>
#include <vector>

#include "optest.h"

inline std::vector<int> as_ints(const optest::Bytes& b) {
    std::vector<int> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}
