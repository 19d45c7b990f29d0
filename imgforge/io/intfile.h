// What readint and writeint share of the internal image file: the name sets of the
// directory form, the header manager of each structure kind, and the one-part header of a
// separation file.
#pragma once

#include <cstdint>
#include <string>

#include "io/rw_pattern.h"
#include "qeng_hdrmgr.h"

namespace imgforge::io {

// At most this many part files make one directory image.
constexpr unsigned max_part_files = 36;

// The image part files of a colour space in the directory form.
struct NameSet {
    int color;
    unsigned count;
    const char* files[4];
};

// The sets in the order a reader tries them: the three- and four-file sets, then grey.
extern const NameSet name_sets[9];

// The set a writer uses for a colour code with that many image parts; null when none fits
// (the parts are then numbered "%d.int").
const NameSet* name_set_for(int color, unsigned image_parts);

// The manager of a structure kind: "internal" "2.1", "pixelstream" "1.0-ascii", "info"
// "1.0", "image-ext" "1.0" or "pixr" "1.0"; false for any other kind.
bool manager_for_kind(int kind, QEHdrMethods& methods);

// True for a directory entry name that stays inside its directory: not empty, not "." or
// "..", and without a path separator.
bool plain_file_name(const char* name);

// The header of one separation file: an internal 2.1 header (no architecture) of one
// grey part of depth bits and bytes per scanline, and the comment "sep %d of %s image.".
// Null when memory runs out.
HdrPtr part_file_header(unsigned pixels, unsigned scanlines, unsigned bits, unsigned bytes,
                        unsigned index, const char* color_name);

// Lines of the stream of a header structure: its scanlines, plus twice its blobs for a
// "pixr" header.
std::uint64_t stream_lines(const QEngHeaderStruct& h);

// Bytes of one scanline over all part entries (pixel interleave: the one entry).
std::uint64_t total_line_bytes(const QEngHeaderStruct& h);

}  // namespace imgforge::io
