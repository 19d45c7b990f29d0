// Samples of 8 and 16 bits in the lines of the convolution family, read and written in the
// machine's byte order, as the engine's rasters hold them (and at any alignment).
#pragma once

#include <cstring>

namespace imgforge::filters {

template <class T>
inline unsigned load_sample(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
inline void store_sample(unsigned char* p, unsigned v) {
    const T t = static_cast<T>(v);
    std::memcpy(p, &t, sizeof t);
}

}  // namespace imgforge::filters
