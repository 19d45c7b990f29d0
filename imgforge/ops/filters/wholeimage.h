// The line callback of the whole-image transforms (fft, wavelet) on the single-vector
// shape, run under the engine's guard: their line and twiddle buffers come from the C++
// heap, and running out there fails the call as out of memory instead of leaving through
// the shape.
#pragma once

#include "core/messages.h"
#include "qeng_shape.h"

namespace imgforge::filters {

template <QEBaseSVISVOWork body>
int guarded_lines(QEBase* base, unsigned char** in_lines, unsigned in_count, unsigned* in_held,
                  unsigned* in_consumed, unsigned char** out_lines, unsigned out_count, unsigned* out_held,
                  unsigned* out_produced) {
    return engine_guard(&base->state, [&]() -> int {
        return body(base, in_lines, in_count, in_held, in_consumed, out_lines, out_count, out_held, out_produced);
    });
}

}  // namespace imgforge::filters
