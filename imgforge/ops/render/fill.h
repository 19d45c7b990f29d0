// The bit-span copies of the fill code, with which the drawing operations of the render
// family write runs of a pattern line into image lines, and the set-up they share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/opkit.h"
#include "ops/colour/maps.h"
#include "qeng_color.h"

namespace imgforge::render {

// Copies bit_count bits from the start of source into line from bit bit_offset (bit 0 is
// the most significant bit of byte 0); every other bit of line keeps its value.
void copyBitSpan(std::size_t bit_offset, unsigned char* line, const unsigned char* source, std::size_t bit_count);

// As copyBitSpan, but a bit of line takes the source's only where mask, read like source
// from its first bit, has a 1.
void copyMaskedBitSpan(const unsigned char* source, std::size_t bit_offset, unsigned char* line,
                       const unsigned char* mask, std::size_t bit_count);

// The first checks of an image the drawing operations take: two dimensions with pixels,
// uncompressed; each operation goes on with its own.
opkit::InputRules drawable_rules();

// The colormap of a mapped image, the colour space of its entries (RGB where it names none)
// and its component count. 1, or -1 with "Error retrieving colormap." recorded; throws
// std::bad_alloc when memory runs out.
int load_palette(QEngState* state, QEngHeaderStruct* in, colour_ops::ColormapPtr& palette, QEngColor& space,
                 int& components);

// Entry k of a list, the last standing for the rest.
std::uint32_t listed(const opkit::List<int>& list, unsigned k);

// The colour of count samples: the list's entries when it has any, else the space's black
// at each sample's depth (depths[s]), or 0 where the space has no black.
void colour_values(const opkit::List<int>& colors, QEngColor space, unsigned count, const unsigned* depths,
                   std::uint32_t* values);

// The colormap index nearest to the colour (fractions 0 to 1 per component); ties go to
// the lower index.
int nearest_index(const QEngColormap* cm, const float* colour, int parts);

}  // namespace imgforge::render
