// The file reader and writer family's operations, as the engine registers them.
#include "core/opkit.h"

// One line per operation of the family: X(<namespace of its descriptor>, <descriptor>).
#define IMGF_IO_OPERATIONS(X) \
    X(imgforge::io, readint_descriptor) \
    X(imgforge::io, writeint_descriptor) \
    X(imgforge::io, readmem_descriptor) \
    X(imgforge::io, qfreadmem_descriptor) \
    X(imgforge::io, writemem_descriptor) \
    X(imgforge::io, readtifop_descriptor) \
    X(imgforge::io, readjpgop_descriptor) \
    X(imgforge::io, readpdf_descriptor) \
    X(imgforge::io, readimage_descriptor) \
    X(imgforge::io, readtif_descriptor) \
    X(imgforge::io, readjpg_descriptor) \
    X(imgforge::io, writepdf_descriptor) \
    X(imgforge::io, writetifop_descriptor) \
    X(imgforge::io, writejpgop_descriptor) \
    X(imgforge::io, writejpg_descriptor) \
    X(imgforge::io, writetif_descriptor) \
    X(imgforge::io, writejp2_descriptor) \
    X(imgforge::io, writeimage_descriptor) \
    X(imgforge::io, readtifql_descriptor) \
    X(imgforge::io, writetifql_descriptor) \
    X(imgforge::io, readbmp_descriptor) \
    X(imgforge::io, writebmp_descriptor) \
    X(imgforge::io, readpng_descriptor) \
    X(imgforge::io, writepng_descriptor) \
    X(imgforge::io, readgif_descriptor) \
    X(imgforge::io, writegif_descriptor) \
    X(imgforge::io, readpnm_descriptor) \
    X(imgforge::io, writepnm_descriptor) \
    X(imgforge::io, readpcx_descriptor) \
    X(imgforge::io, readct_descriptor) \
    X(imgforge::io, writect_descriptor) \
    X(imgforge::io, readlw_descriptor) \
    X(imgforge::io, readraw_descriptor) \
    X(imgforge::io, readbin_descriptor) \
    X(imgforge::io, writebin_descriptor) \
    X(imgforge::io, dump_descriptor) \
    X(imgforge::io, header_descriptor) \
    X(imgforge::io, readascii_descriptor) \
    X(imgforge::io, writeascii_descriptor) \
    X(imgforge::io, lutdump_descriptor) \
    X(imgforge::io, writeps_descriptor) \
    X(imgforge::io, writepcl_descriptor)

// Hands the family's list of operations to the engine's registration macro, which receives the
// list by name and applies its own X to each line. An X line carries a namespace and a descriptor,
// such as imgforge::io and readpng_descriptor, so a new operation needs one more line here and a
// descriptor defined in that namespace. Each line but the last must end in a backslash with
// nothing after it. A line comment inside the list would swallow the entries that follow, because
// lines are joined before comments are removed.
IMGF_FAMILY_OPERATIONS(imgforge::io, IMGF_IO_OPERATIONS)
