// The one map between the engine's colour spaces and the photometric codes of layered TIFF
// images (QL_PHOTO_*), for the glue, the layered reader and the layered writer.
//
// Each direction is read in one of several uses, and the uses do not hold the same rows: a
// file's code names a colour for the header of its rows but not always for the glue's
// exported conversion (ITU L has a header colour, itul, that the exported conversion does
// not give), and sRGB is written as RGB by the exported conversion only. One table holds
// every pairing with the uses it serves, so that no use keeps a copy of its own.
#pragma once

#include "qeng_color.h"

namespace imgforge::tiffql {

enum class PhotometricUse : unsigned {
    colour_of_file = 1u << 0,   // __ConvertFXPhotoToSPPhoto: a file's code to an engine colour
    header = 1u << 1,           // __CreateHdrStructFromII: the photometry of an image's rows
    file_of_colour = 1u << 2,   // __ConvertSPPhotoToFXPhoto: an engine colour to a file's code
    delivered = 1u << 3,        // the code of a layer the reader converted to the page's colour
    written = 1u << 4,          // the code the layered writer writes for its source's colour
};

// The colour of a photometric code in use; QENG_COLOR_UNKNOWN where use has no row for it.
QEngColor colour_of_photometric(int photometric, PhotometricUse use);

// The photometric code of a colour in use; -1 where use has no row for it.
int photometric_of_colour(int colour, PhotometricUse use);

}  // namespace imgforge::tiffql
