// What the PCL writer shares beyond its operation: the count of draws of the random
// paper-advance generator, which every pseudo-black job of the process advances.
#pragma once

#include <cstdint>

namespace imgforge::io::pcl {

// Draws made of the shared generator since the process started.
std::uint64_t random_draws();

}  // namespace imgforge::io::pcl
