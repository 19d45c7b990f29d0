// Local contrast enhancement inside: the gain curve and the decision's candidate filter,
// apart so that their rules can be checked on their own.
#pragma once

#include <cstddef>

#include "qi_filter.h"

namespace imgforge::toolkit {

// The gain of a background level under the object's gain parameters: 1 at or above the
// upper level, the maximum gain below the lower level, offset + slope / level between
// (levels below 3 counting as 3).
float lce_gain(const QiLocalContrastEnhancement& lce, float level);

// Keeps the candidates whose thresholds every measured value meets (a jpegness of -1.0
// and counts of all bits set are not measured); the count that stays.
std::size_t lce_filter(const QiLocalContrastEnhancementDMValues& values,
                       QiLocalContrastEnhancementDMThreshold* candidates, std::size_t count);

}  // namespace imgforge::toolkit
