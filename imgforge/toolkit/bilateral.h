// The bilateral filter for the families built on it, with the caller's work planes so that
// repeated runs allocate none.
#pragma once

#include <cstdint>

#include "qi_filter.h"

namespace imgforge::toolkit {

// QiFilterBLFApplyToRealImage of image (at least one sample) into result, with weights and
// weighted as work planes; result, weights and weighted are at least image's size. 0, 10 for
// a range that is not finite, or the blur's creation status. Throws std::bad_alloc as
// gaussian_blur does.
int bilateral_filter(const QiRealImage& image, QiRealImage& result, uint32_t levels,
                     QiRealImage& weights, QiRealImage& weighted);

}  // namespace imgforge::toolkit
