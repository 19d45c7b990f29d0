// Placeholders of the binarisation and scaling wrappers: the callers build and answer their
// own failure code until the real routines replace this file.
#include "pixr_pending.h"

extern "C" {

IPErrorCode pixrBinarize(IPWState*, Pixr*, int32_t, int32_t, Pixr** out) {
    (void)out;
    return 6;
}

IPErrorCode pixrScale(IPWState*, Pixr*, int32_t, int32_t, int32_t, int32_t, Pixr** out) {
    if (out != nullptr) *out = nullptr;
    return 6;
}

}  // extern "C"
