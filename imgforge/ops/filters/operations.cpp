// The filter family's operations, as the engine registers them.
#include "core/opkit.h"

// One line per operation of the family: X(<namespace of its descriptor>, <descriptor>).
#define IMGF_FILTER_OPERATIONS(X) \
    X(imgforge::filters, solidcolor_descriptor) \
    X(imgforge::filters, filter_descriptor) \
    X(imgforge::filters, median_descriptor) \
    X(imgforge::filters, smartfilter_descriptor) \
    X(imgforge::filters, unsharpmask_descriptor) \
    X(imgforge::filters, blur_descriptor) \
    X(imgforge::filters, pyramid_descriptor) \
    X(imgforge::filters, bindespeckle_descriptor) \
    X(imgforge::filters, thin_descriptor) \
    X(imgforge::filters, fft_descriptor) \
    X(imgforge::filters, wavelet_descriptor) \
    X(imgforge::filters, tags_descriptor) \
    X(imgforge::filters, hints_descriptor) \
    X(imgforge::filters, splitparts_descriptor) \
    X(imgforge::filters, slice_descriptor) \
    X(imgforge::filters, spot_descriptor) \
    X(imgforge::filters, despeckle_descriptor) \
    X(imgforge::filters, spice_descriptor) \
    X(imgforge::filters, hpf_descriptor) \
    X(imgforge::filters, smartscan_descriptor) \
    X(imgforge::filters, selections_descriptor) \
    X(imgforge::filters, jpecmseg_descriptor) \
    X(imgforge::filters, smartseg_descriptor) \
    X(imgforge::filters, sigmafilter_descriptor) \
    X(imgforge::filters, aie_descriptor) \
    X(imgforge::filters, aieClassic_descriptor) \
    X(imgforge::adcontrast, descriptor)

// The list is handed over by its bare name: a function-like macro not followed by parentheses
// stays unexpanded, so the receiving macro can supply its own X. Each entry carries its own
// namespace because the family's does not cover them all: the last descriptor lives in
// imgforge::adcontrast. The pair (imgforge::filters, pyramid_descriptor) matches the object
// pyramid.cpp defines as extern const; without extern, a namespace-scope const has internal
// linkage and could not be named from here.
IMGF_FAMILY_OPERATIONS(imgforge::filters, IMGF_FILTER_OPERATIONS)
