// What the operations built over the binary morphology (the despeckle and thinning graphs)
// share with it: the test of a 1-bit grey input, in bindilate's and binerode's order and
// words.
#pragma once

#include "qeng_hdrmgr.h"
#include "qeng_state.h"

namespace imgforge::tone {

// One header (else null), one image part, grey photometry ("grayLinear", "klinear",
// "sLum"), 1 bit, uncompressed, an internal, extended or "pixr" raster: 1, or -1 with the
// first failure's message recorded on st.
int check_bilevel_input(QEngState* st, const QEngHeaderStruct* in);

}  // namespace imgforge::tone
