// The module patterns of PDF417's codewords (ISO/IEC 15438), written by
// tools/pdf417_clusters.py.
#pragma once

#include <cstdint>

namespace imgforge::render::pdf417 {

// cluster_patterns[q][cw]: the 17 modules of codeword cw in cluster 3q, the first module in
// bit 16, a set bit a bar. Every entry has 4 bars and 4 spaces of 1 to 6 modules.
extern const std::uint32_t cluster_patterns[3][929];

}  // namespace imgforge::render::pdf417
