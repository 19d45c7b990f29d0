// The file reader and writer family's operations, as the engine registers them.
#include "io/io_descriptors.h"

namespace imgforge::io {

// One line per operation of the family: &<its descriptor>,
extern const QEngFuncDesc* const operations[] = {
    &readint_descriptor,
    &writeint_descriptor,
    &readmem_descriptor,
    &qfreadmem_descriptor,
    &writemem_descriptor,
    &readtifop_descriptor,
    &readjpgop_descriptor,
    &readpdf_descriptor,
    &readimage_descriptor,
    &readtif_descriptor,
    &readjpg_descriptor,
    &writepdf_descriptor,
    &writetifop_descriptor,
    &writejpgop_descriptor,
    &writejpg_descriptor,
    &writetif_descriptor,
    &writejp2_descriptor,
    &writeimage_descriptor,
    &readtifql_descriptor,
    &writetifql_descriptor,
    nullptr,
};

}  // namespace imgforge::io
