// The writer's parts of the file and image records, and the calls the strip coder and the
// page copier share with the writer's layout code.
#pragma once

#include <cstdint>

#include "tfx_internal.h"

namespace convpipe::tfx {

// Optional values of an image, set before its directory is written.
enum SetBit : std::uint32_t {
    set_compression = 1u << 0, set_photometric = 1u << 1, set_fill = 1u << 2,
    set_planar = 1u << 3, set_resolution_unit = 1u << 4, set_orientation = 1u << 5,
    set_page_number = 1u << 6, set_subsampling = 1u << 7, set_positioning = 1u << 8,
    set_t4 = 1u << 9, set_t6 = 1u << 10, set_description = 1u << 11, set_software = 1u << 12,
    set_host = 1u << 13, set_datetime = 1u << 14, set_printer = 1u << 15,
    set_text34693 = 1u << 16, set_decode = 1u << 17, set_default_colour = 1u << 18,
    set_layer_colour = 1u << 19, set_profile_type = 1u << 20, set_mode_number = 1u << 21,
    set_flags34690 = 1u << 22, set_annotation_mark = 1u << 23, set_rows_value = 1u << 24,
    set_predictor = 1u << 25
};

// Where a written entry's value lies: its value field and, for a value of more than four
// bytes, the block it points at.
struct ValuePos {
    std::uint16_t tag = 0;
    std::uint32_t field = 0, data = 0, count = 0;
};

struct VarStrip {
    std::uint32_t offset = 0, bytes = 0, rows = 0;
};

struct WriteImage {
    explicit WriteImage(TfxLibrary* lib)
        : description(LibAlloc<char>(lib)), software(LibAlloc<char>(lib)), host(LibAlloc<char>(lib)),
          datetime(LibAlloc<char>(lib)), printer(LibAlloc<char>(lib)), text34693(LibAlloc<char>(lib)),
          decode(LibAlloc<std::uint32_t>(lib)), default_colour(LibAlloc<std::uint16_t>(lib)),
          layer_colour(LibAlloc<std::uint16_t>(lib)), pos(LibAlloc<ValuePos>(lib)),
          offsets(LibAlloc<std::uint32_t>(lib)), counts(LibAlloc<std::uint32_t>(lib)), var(LibAlloc<VarStrip>(lib)),
          sub_ifds(LibAlloc<std::uint32_t>(lib)), out(LibAlloc<std::uint8_t>(lib)) {}

    std::uint32_t set = 0;  // SetBit
    std::uint16_t compression_value = 0, photometric = 0, fill_order = 0, planar = 0,
                  resolution_unit = 0, orientation = 0, positioning = 0, predictor = 0;
    std::uint16_t page_number[2] = {0, 0}, subsampling[2] = {0, 0};
    std::uint32_t t4 = 0, t6 = 0, profile_type = 0, mode_number = 0, flags34690 = 0,
                  rows_value = 0, annotation_mark = 0;
    Vec<char> description, software, host, datetime, printer, text34693;
    Vec<std::uint32_t> decode;  // numerator, denominator pairs as stored (SRATIONAL)
    Vec<std::uint16_t> default_colour, layer_colour;

    std::uint32_t begin_flags = 0, quality = 0;
    bool begun = false;
    bool variable = false;  // variable strip layout (StripRowCounts)

    // Directory.
    std::uint32_t slots = 0;  // entries reserved; 0 until the first writing
    bool written = false;
    std::uint32_t next_ifd = 0;
    bool rewrite = false;
    bool global_writer = false;  // carries tag 400
    bool had_global = false;     // the written directory holds tag 400
    std::uint32_t rows_written = 0;  // RowsPerStrip as the directory holds it
    Vec<ValuePos> pos;

    // Strips: fixed layout in offsets and counts; variable layout listed in var.
    std::uint32_t strip_count = 0;
    Vec<std::uint32_t> offsets, counts;
    Vec<VarStrip> var;
    std::uint32_t var_rows = 0;
    bool tables_written = false;

    Vec<std::uint32_t> sub_ifds;  // page's first image in layered classes
    std::uint32_t sub_slots = 1;

    Image* parent = nullptr;       // attached reduced image: its parent
    std::uint32_t attached_ref = 0;  // 34694: the first attached image's directory
    bool has_attached = false;

    // Strip being gathered (the raster itself is the image's raster field) and the coded
    // bytes of the current strip.
    std::uint32_t strip_first = 0, strip_rows = 0;
    Vec<std::uint8_t> out;
};

// A shared-data entry of a read file already copied into this write file.
struct CopyCacheEntry {
    const TfxFileRec* source_file = nullptr;
    std::uint32_t source_number = 0, source_entry = 0, target_entry = 0;
};

struct WriteFile {
    explicit WriteFile(TfxLibrary* lib)
        : global_pos(LibAlloc<ValuePos>(lib)), shared_tables(LibAlloc<std::uint32_t>(lib)),
          copy_cache(LibAlloc<CopyCacheEntry>(lib)) {}
    std::uint32_t file_value = 0;
    std::uint32_t global_offset = 0;
    std::uint16_t global_count = 0;
    Vec<ValuePos> global_pos;
    std::uint32_t value34688 = 0;
    std::uint32_t coding_bits = 0;
    std::uint32_t coding_written = 0;  // CodingMethods as first written
    bool coding_has_value = false;
    std::uint16_t shared_per_table = 1, annotation_per_table = 4;
    Vec<std::uint32_t> shared_tables;  // offsets of the shared-data tables, in chain order
    Vec<CopyCacheEntry> copy_cache;
};

// Writer state bits of a file (beside the reader's FileState).
enum WriteFileState : std::uint32_t { file_has_pages = 0x001, file_shared_written = 0x400 };

inline bool layered_class(std::uint8_t c) { return c == 6 || c == 8 || c == 12 || c == 13; }

// Samples per pixel and bits per sample of an image type (0 for a type without them).
struct SampleLayout {
    std::uint32_t spp = 0, bps = 0;
};
SampleLayout sample_layout(std::uint32_t type);

// An image's geometry and coding as the fitting takes them, and back (rows per strip
// stays with the image: the fitting's is not used once an image exists).
TfxFitValues fit_values_of(const Image& im);
void take_fit_values(Image& im, const TfxFitValues& v);

// Appends size bytes' room at the file's aligned end: at is where the block starts.
[[nodiscard]] TfxResult append_at(Stream& s, std::uint64_t size, std::uint32_t& at);
[[nodiscard]] TfxResult put(Stream& s, const void* data, std::size_t count);
[[nodiscard]] TfxResult put_at(Stream& s, std::uint64_t at, const void* data, std::size_t count);
[[nodiscard]] TfxResult put_u32_at(Stream& s, std::uint64_t at, std::uint32_t v);

// Writes one coded strip of an image (raw strips and coded rows alike): data is not changed.
[[nodiscard]] TfxResult write_strip(Image& im, std::uint32_t first_row, std::uint32_t rows,
                                    const std::uint8_t* data, std::uint32_t bytes);
// Whether write_strip stores a strip's bytes unchanged (no bit reversal, no JPEG tables
// taken out), so that they may be passed through in blocks.
bool strip_written_as_given(const Image& im);
// Writes one strip of bytes bytes read from offset of another file, through block: a strip
// of a whole page costs a block, not the page.
[[nodiscard]] TfxResult write_strip_from(Image& im, std::uint32_t first_row, std::uint32_t rows, Stream& from,
                                         std::uint64_t offset, std::uint32_t bytes, std::uint8_t* block,
                                         std::uint32_t block_size);
// Enters a strip written at at into the image's strip tables.
[[nodiscard]] TfxResult record_strip(Image& im, std::uint32_t first_row, std::uint32_t rows, std::uint32_t at,
                                     std::uint32_t bytes);
// The photometric value the image's directory holds.
std::uint16_t photometric_of(const Image& im);

}  // namespace convpipe::tfx
