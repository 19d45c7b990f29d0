// The threshold of the encoding-cost segmentation (jpecmseg.cpp), for its benchmark's peer.
#pragma once

#include <cstdint>

namespace imgforge::filters::jpecm {

// The valley after the peak of a 256-bin histogram (flattened in place below the peak):
// the threshold above which a map value belongs to a region.
int valley(std::int64_t (&hist)[256]);

}  // namespace imgforge::filters::jpecm
