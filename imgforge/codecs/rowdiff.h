// The row-differential codec's whole-buffer helpers for engine code and tests. The
// resumable codec itself is the C interface in qeng_rowdiff.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/span.h"
#include "qeng_rowdiff.h"

namespace imgforge::rowdiff {

// rows_count rows of row_bytes bytes coded as one stream; nothing when the shape is out
// of range, the data is not exactly that many rows, or memory runs out.
std::optional<std::vector<std::uint8_t>> encode(bytes_view rows, int row_bytes, int row_count);

struct Decoded {
    std::vector<std::uint8_t> rows;  // the rows delivered before the end or the failure
    bool ok = false;                 // every row was decoded from a sound stream
};

// Decodes one stream fed whole, with end of input asserted.
Decoded decode(bytes_view code, int row_bytes, int row_count);

}  // namespace imgforge::rowdiff
