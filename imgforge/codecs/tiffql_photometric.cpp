// Colour spaces and layered TIFF photometric codes: the one table and its two look-ups
// (tiffql_photometric.h).
#include "codecs/tiffql_photometric.h"

#include "qeng_tiffql.h"

namespace imgforge::tiffql {
namespace {

constexpr unsigned operator|(PhotometricUse a, PhotometricUse b) { return unsigned(a) | unsigned(b); }
constexpr unsigned operator|(unsigned a, PhotometricUse b) { return a | unsigned(b); }

using U = PhotometricUse;
constexpr unsigned every_use = U::colour_of_file | U::header | U::file_of_colour | U::delivered | U::written;

struct Row {
    int photometric;
    QEngColor colour;
    unsigned uses;
};

// Codes without a row (CIE L, three-sample separated, a file's own values) have no engine
// colour in any use; the callers say why where they refuse them.
constexpr Row rows[] = {
    {QL_PHOTO_WHITE_IS_ZERO, QENG_COLOR_GRAY_LINEAR, U::colour_of_file | U::header},
    {QL_PHOTO_BLACK_IS_ZERO, QENG_COLOR_GRAY_LINEAR, every_use},
    {QL_PHOTO_RGB, QENG_COLOR_RGB_LINEAR, every_use},
    {QL_PHOTO_RGB, QENG_COLOR_SRGB, unsigned(U::file_of_colour)},
    // The writer's profiles have no CMYK layers.
    {QL_PHOTO_CMYK, QENG_COLOR_CMYK_LINEAR, U::colour_of_file | U::header | U::file_of_colour | U::delivered},
    {QL_PHOTO_CIELAB, QENG_COLOR_CIELAB, every_use},
    {QL_PHOTO_ITULAB, QENG_COLOR_FAXLAB, every_use},
    {QL_PHOTO_ITUL, QENG_COLOR_ITUL, U::header | U::delivered | U::written},
    {QL_PHOTO_MAPPED, QENG_COLOR_BUILD_MAP, U::colour_of_file | U::header},
    {QL_PHOTO_HINTS, QENG_COLOR_MULTI_PART, U::header | U::written},
};

bool serves(const Row& r, PhotometricUse use) { return (r.uses & unsigned(use)) != 0; }

}  // namespace

QEngColor colour_of_photometric(int photometric, PhotometricUse use) {
    for (const Row& r : rows)
        if (r.photometric == photometric && serves(r, use)) return r.colour;
    return QENG_COLOR_UNKNOWN;
}

int photometric_of_colour(int colour, PhotometricUse use) {
    for (const Row& r : rows)
        if (r.colour == colour && serves(r, use)) return r.photometric;
    return -1;
}

}  // namespace imgforge::tiffql
