// Private records and helpers of the TIFF and TIFF-FX library: the file, page and image
// records behind the public handles, the library-backed containers every record uses, the
// byte stream and its value loads, and the failure trace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <unordered_set>
#include <vector>

#include "tifffx.h"

struct Pixr;

namespace convpipe::tfx {

struct WriteImage;
struct WriteFile;

// Every failure passes through here with its source position; it records nothing, so a
// debugger can stop on it.
TfxResult trace_failure(TfxResult code, const char* file, int line) noexcept;
#define TFX_FAIL(code) ::convpipe::tfx::trace_failure((code), __FILE__, __LINE__)

constexpr bool is_warning(TfxResult r) { return r >= TFX_WARN_TOLERATED; }
constexpr bool is_error(TfxResult r) { return r != TFX_OK && r < TFX_WARN_TOLERATED; }

// Handle kinds, kept after the head so that a call taking "an image or a page" can tell.
enum class Kind : std::uint32_t { library = 1, file = 2, page = 3, image = 4 };

// Checks a handle's head: 2 for null or a wrong self pointer, 10000 for a wrong magic word.
TfxResult check_head(const void* handle) noexcept;

// A standard allocator over a library's callbacks, so every container's memory is counted
// by the library's allocator; an exhausted allocator throws, and the call's guard turns that
// into 1.
template <class T>
struct LibAlloc {
    using value_type = T;
    TfxLibrary* lib;
    explicit LibAlloc(TfxLibrary* l) noexcept : lib(l) {}
    template <class U>
    LibAlloc(const LibAlloc<U>& o) noexcept : lib(o.lib) {}
    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* p = lib->allocate(n * sizeof(T), 0, lib->allocUserData);
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { lib->release(p, 0, lib->allocUserData); }
    template <class U>
    bool operator==(const LibAlloc<U>& o) const noexcept { return lib == o.lib; }
    template <class U>
    bool operator!=(const LibAlloc<U>& o) const noexcept { return lib != o.lib; }
};
template <class T>
using Vec = std::vector<T, LibAlloc<T>>;
using OffsetSet = std::unordered_set<std::uint32_t, std::hash<std::uint32_t>,
                                     std::equal_to<std::uint32_t>, LibAlloc<std::uint32_t>>;

// A record allocated through the library and built in place; lib_delete destroys and
// frees it. Both return or accept null.
template <class T, class... A>
T* lib_new(TfxLibrary* lib, A&&... args) {
    void* p = lib->allocate(sizeof(T), 0, lib->allocUserData);
    if (!p) throw std::bad_alloc();
    try {
        return new (p) T(std::forward<A>(args)...);
    } catch (...) {
        lib->release(p, 0, lib->allocUserData);
        throw;
    }
}
template <class T>
void lib_delete(TfxLibrary* lib, T* p) noexcept {
    if (!p) return;
    p->~T();
    lib->release(p, 0, lib->allocUserData);
}

// Runs a call's body; an exhausted allocator becomes 1, anything else 12.
template <class Body>
TfxResult guard(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return TFX_FAIL(TFX_NO_MEMORY);
    } catch (...) {
        return TFX_FAIL(TFX_MISSING_DATA);
    }
}

struct Stream {
    Stream* self = this;
    std::uint32_t lock_word = 0;
    void* user = nullptr;
    TfxFileCallbacks cb{};
    bool swap = false;  // the file is big-endian ("MM")
    TfxLibrary* lib = nullptr;
    std::uint64_t length = 0;  // learnt at open; every value, strip and table must lie inside

    [[nodiscard]] TfxResult seek(std::uint64_t offset);
    [[nodiscard]] TfxResult read(void* buffer, std::size_t count);
    // Seeks and reads count bytes at offset; 23 when they pass the file's end.
    [[nodiscard]] TfxResult read_at(std::uint64_t offset, void* buffer, std::size_t count);
    bool inside(std::uint64_t offset, std::uint64_t count) const {
        return offset <= length && count <= length - offset;
    }
    std::uint16_t u16(const unsigned char* p) const;
    std::uint32_t u32(const unsigned char* p) const;
};

// A rational as stored: numerator and denominator.
struct Rational {
    std::uint32_t num = 0, den = 0;
};

// Presence bits of the tags the reader keeps.
enum TagBit : std::uint64_t {
    has_bits = 1ull << 0, has_compression = 1ull << 1, has_photometric = 1ull << 2,
    has_threshholding = 1ull << 3, has_orientation = 1ull << 4, has_planar = 1ull << 5,
    has_predictor = 1ull << 6, has_rows_per_strip = 1ull << 7, has_resolution_unit = 1ull << 8,
    has_t4 = 1ull << 9, has_t6 = 1ull << 10, has_colormap = 1ull << 11,
    has_tiles = 1ull << 12, has_strip_offsets = 1ull << 13, has_strip_counts = 1ull << 14,
    has_tile_offsets = 1ull << 15, has_tile_counts = 1ull << 16, has_row_counts = 1ull << 17,
    has_sub_ifds = 1ull << 18, has_jpeg_tables = 1ull << 19, has_decode = 1ull << 20,
    has_base_colour = 1ull << 21, has_tag436 = 1ull << 22, has_ycc_coefficients = 1ull << 23,
    has_ycc_subsampling = 1ull << 24, has_ycc_positioning = 1ull << 25,
    has_default_colour = 1ull << 26, has_annotations = 1ull << 27, has_image_layer = 1ull << 29,
    has_description = 1ull << 30, has_software = 1ull << 31, has_artist_host = 1ull << 32,
    has_tag34693 = 1ull << 33, has_fax_profile = 1ull << 34, has_tag34734 = 1ull << 35,
    has_page_number = 1ull << 36, has_tag34694 = 1ull << 37, has_samples = 1ull << 38,
    has_width = 1ull << 39, has_length = 1ull << 40
};

// The tag block of an image: every kept tag at its stored width.
struct Tags {
    explicit Tags(TfxLibrary* lib)
        : bits_per_sample(LibAlloc<std::uint16_t>(lib)), strip_offsets(LibAlloc<std::uint32_t>(lib)),
          strip_counts(LibAlloc<std::uint32_t>(lib)), tile_offsets(LibAlloc<std::uint32_t>(lib)),
          tile_counts(LibAlloc<std::uint32_t>(lib)), row_counts(LibAlloc<std::uint32_t>(lib)),
          sub_ifds(LibAlloc<std::uint32_t>(lib)), colormap(LibAlloc<std::uint16_t>(lib)),
          decode(LibAlloc<std::uint32_t>(lib)), base_colour(LibAlloc<std::uint32_t>(lib)),
          ycc_coefficients(LibAlloc<std::uint32_t>(lib)), ycc_subsampling(LibAlloc<std::uint32_t>(lib)),
          default_colour(LibAlloc<std::uint32_t>(lib)), annotations(LibAlloc<std::uint32_t>(lib)),
          description(LibAlloc<char>(lib)), software(LibAlloc<char>(lib)),
          artist_host(LibAlloc<char>(lib)), tag34693(LibAlloc<char>(lib)), other_text(LibAlloc<char>(lib)) {}

    std::uint64_t present = 0;
    bool directory_read = false;
    std::uint16_t entry_count = 0;
    std::uint16_t global_entry_count = 0;
    std::uint32_t next_ifd = 0;

    std::uint32_t new_subfile_type = 0, width = 0, length = 0;
    Vec<std::uint16_t> bits_per_sample;
    std::uint16_t compression = 0, photometric = 0, threshholding = 0, fill_order = 1,
                  orientation = 0, planar = 0, predictor = 0, samples = 1, resolution_unit = 0,
                  ycc_positioning = 0;
    std::uint16_t page_number[2] = {0, 0};
    std::uint32_t strip_count = 0, tile_count = 0;
    Vec<std::uint32_t> strip_offsets, strip_counts, tile_offsets, tile_counts, row_counts, sub_ifds;
    std::uint32_t rows_per_strip = 0, tile_width = 0, tile_length = 0;
    Rational xres{300, 1}, yres{300, 1}, xpos, ypos;
    std::uint32_t t4 = 0, t6 = 0;
    Vec<std::uint16_t> colormap;
    std::uint32_t profile_type = 0, fax_profile = 0, mode_number = 0, coding_methods = 0;
    std::uint8_t version_year[4] = {0, 0, 0, 0};
    Vec<std::uint32_t> decode, base_colour;
    std::uint32_t t82 = 0, tag436 = 0, tag34694 = 0, tag34731 = 0, tag34734 = 0;
    Vec<std::uint32_t> ycc_coefficients, ycc_subsampling, default_colour, annotations;
    std::uint16_t default_colour_type = 0;
    std::uint32_t image_layer[2] = {0, 0};
    Vec<char> description, software, artist_host, tag34693, other_text;

    // Positions of values kept for the writer's in-place updates.
    std::uint32_t pos_page_number = 0, pos_sub_ifds = 0, pos_row_counts = 0, pos_34730 = 0,
                  pos_34731 = 0, pos_34732 = 0, pos_436 = 0;
};


enum ImageState : std::uint32_t {
    image_tags_read = 0x1,
    image_reading = 0x10,
    image_transfer_mask = 0xF0,
    image_writing = 0x100,
    image_rps_unknown = 0x40000
};

struct AnnotationTable {
    explicit AnnotationTable(TfxLibrary* lib) : bytes(LibAlloc<unsigned char>(lib)) {}
    std::uint32_t number = 0;       // 1-based
    std::uint32_t next_offset = 0;
    std::uint32_t first_entry = 0;  // entry number of its first slot
    std::uint32_t entries_in_table = 0;
    std::uint32_t data_offset = 0;  // older layout: where the single entry's data follows
    std::uint32_t file_offset = 0;  // written page: where the table lies
    std::vector<unsigned char, LibAlloc<unsigned char>> bytes;  // the entries as stored
};

enum PageState : std::uint32_t {
    page_loaded = 0x1, page_loading = 0x10, page_ended = 0x10, page_open = 0x100,
    page_has_first = 0x200, page_marked = 0x10000
};


struct SharedTable {
    explicit SharedTable(TfxLibrary* lib) : bytes(LibAlloc<unsigned char>(lib)) {}
    std::uint32_t first_entry = 0, count = 0, next_offset = 0;
    std::vector<unsigned char, LibAlloc<unsigned char>> bytes;  // count x 16 bytes as stored
};

enum FileState : std::uint32_t {
    file_counted = 0x1, file_reading = 0x10, file_writing = 0x100, file_tag34734 = 0x2000,
    file_global_dir = 0x40000, file_closing = 0x100000
};

}  // namespace convpipe::tfx

// The records behind the public handles; each begins with its head.
struct TfxImage {
    TfxImage(TfxLibrary* lib, TfxPage* p, std::uint32_t ifd, int r)
        : page(p), ifd_offset(ifd), role(r), jpeg_tables(convpipe::tfx::LibAlloc<std::uint8_t>(lib)),
          attached(convpipe::tfx::LibAlloc<TfxImage*>(lib)), tags(lib) {}
    TfxHandleHead head{this, TfxHandleMagic};
    convpipe::tfx::Kind kind = convpipe::tfx::Kind::image;
    TfxPage* page;
    std::uint32_t state = 0;
    std::uint32_t ifd_offset;
    int role;  // 1 first image, 2 SubIFD layer image, 4 attached reduced image

    std::uint32_t layer = 1, sequence = 0;
    std::int32_t x = 0, y = 0;
    std::uint32_t xres = 0, yres = 0, width = 0, height = 0, rows_per_strip = 0;
    std::uint32_t compression = 0, type = 0, colour_space = 0, mode = 0;
    std::uint8_t colormap[768] = {};
    std::uint32_t row_bytes = 0;
    bool counted = false;  // holds a slot of its page's layer table

    convpipe::tfx::Vec<std::uint8_t> jpeg_tables;
    convpipe::tfx::Vec<TfxImage*> attached;  // sorted by sequence
    bool attached_loaded = false;
    convpipe::tfx::Tags tags;
    Pixr* raster = nullptr;  // decode raster of the strip decoder
    // The fax decoder's state block, made on the first CCITT strip and kept to the end of
    // reading so every strip of the image reuses it.
    void* fax_state = nullptr;
    std::size_t fax_state_bytes = 0;
    // The default fill colour, worked out on first use (image_default_colour).
    std::uint8_t default_rgb[3] = {0, 0, 0};
    bool default_rgb_known = false;
    convpipe::tfx::WriteImage* w = nullptr;  // the writer's part; null in a read file
};

struct TfxPage {
    TfxPage(TfxLibrary* lib, TfxReadFile* f, std::int32_t i)
        : file(f), index(i), layers(convpipe::tfx::LibAlloc<std::uint32_t>(lib)),
          layer_copy(convpipe::tfx::LibAlloc<std::uint32_t>(lib)), further(convpipe::tfx::LibAlloc<TfxImage*>(lib)),
          tables(convpipe::tfx::LibAlloc<convpipe::tfx::AnnotationTable*>(lib)) {}
    TfxHandleHead head{this, TfxHandleMagic};
    convpipe::tfx::Kind kind = convpipe::tfx::Kind::page;
    TfxReadFile* file;
    std::uint32_t state = 0;
    std::int32_t index;
    convpipe::tfx::Vec<std::uint32_t> layers;  // count of images per layer 1..size
    convpipe::tfx::Vec<std::uint32_t> layer_copy;
    std::uint16_t annotation_count = 0;
    TfxImage* first = nullptr;
    convpipe::tfx::Vec<TfxImage*> further;  // sorted by (layer, sequence)

    // Page annotation directory.
    std::uint32_t per_table = 20, entry_size = 32, table_count = 0, first_table = 0;
    convpipe::tfx::Vec<convpipe::tfx::AnnotationTable*> tables;
    std::uint32_t annotation_dir = 0;  // written page: offset of its annotation directory
};

struct TfxReadFile {
    explicit TfxReadFile(TfxLibrary* lib)
        : directories(convpipe::tfx::LibAlloc<std::uint32_t>(lib)), directory_set(convpipe::tfx::LibAlloc<std::uint32_t>(lib)),
          pages(convpipe::tfx::LibAlloc<TfxPage*>(lib)), claimed(convpipe::tfx::LibAlloc<std::uint32_t>(lib)),
          shared(convpipe::tfx::LibAlloc<convpipe::tfx::SharedTable*>(lib)), shared_seen(convpipe::tfx::LibAlloc<std::uint32_t>(lib)) {}
    TfxHandleHead head{this, TfxHandleMagic};
    convpipe::tfx::Kind kind = convpipe::tfx::Kind::file;
    std::uint32_t number = 0;
    convpipe::tfx::Stream* stream = nullptr;
    std::uint32_t state = 0;
    std::uint8_t generation = 7, second = 0, file_class = 0;
    std::uint16_t page_count = 0;
    std::uint8_t access = 0;
    std::uint32_t shared_offset = 0, pos_shared = 0;
    bool has_shared = false;
    bool chain_ended = false;  // the last directory's next offset was read as 0
    convpipe::tfx::Vec<std::uint32_t> directories;
    convpipe::tfx::OffsetSet directory_set;
    convpipe::tfx::Vec<TfxPage*> pages;   // ascending index
    convpipe::tfx::OffsetSet claimed;  // directories taken as layer or attached images: a second visit loops
    convpipe::tfx::Vec<convpipe::tfx::SharedTable*> shared;
    convpipe::tfx::OffsetSet shared_seen;
    std::uint32_t pos_34687 = 0, pos_406 = 0, value_406 = 0, pos_403 = 0, pos_405 = 0,
                  pos_34734 = 0;
    bool has_mode_position = false;
    convpipe::tfx::WriteFile* w = nullptr;  // the writer's part; null in a read file

    TfxLibrary* lib() const { return stream->lib; }
};


namespace convpipe::tfx {

using Image = ::TfxImage;
using Page = ::TfxPage;
using TfxFileRec = ::TfxReadFile;

// Library of a file, page or image.
inline TfxLibrary* lib_of(const TfxFileRec* f) { return f->stream->lib; }
inline TfxFileRec* file_of(const Image* im) { return im->page->file; }

// ---- Directory reading (tfx_directory.cpp) ----
[[nodiscard]] TfxResult read_chain(TfxFileRec& f, std::uint32_t upto);  // 0: all
[[nodiscard]] TfxResult page_offset(TfxFileRec& f, std::uint32_t index, std::uint32_t& offset);
[[nodiscard]] TfxResult load_image(Image& im);
[[nodiscard]] TfxResult read_ifd(Image& im);
[[nodiscard]] TfxResult load_attached(Image& im);
void destroy_image(TfxLibrary* lib, Image* im) noexcept;
void destroy_page(TfxLibrary* lib, Page* p) noexcept;
TfxResult doc_info(TfxFileRec& f);

// ---- Reader calls (tfx_read.cpp) ----
[[nodiscard]] TfxResult get_page(TfxFileRec& f, std::int32_t index, Page*& out);
struct StripSpan {
    std::uint32_t index = 0, first = 0, count = 0;
};
[[nodiscard]] TfxResult strip_info(const Image& im, std::uint32_t row, StripSpan& out);
// Where the strip starting at row lies in the file, checked to lie inside it.
[[nodiscard]] TfxResult strip_place(const Image& im, std::uint32_t row, std::uint32_t& offset, std::uint32_t& size);
// Whether a raw read gives the strip's bytes as they lie in the file (no bit reversal, no
// JPEG tables merged in).
bool strip_read_as_stored(const Image& im);
[[nodiscard]] TfxResult image_info(Page& p, std::uint32_t layer, std::uint32_t sequence,
                                   TfxFitValues& out, Image*& chosen);

// ---- Strip decoding (tfx_pixr.cpp) ----
void free_decode_state(TfxLibrary* lib, Image& im) noexcept;
// The image's default fill colour: from tag 34700, else ImageBaseColor, else by layer
// (white background, black foreground, 0 for a mask). Worked out once and kept; 6 for a
// 34700 colour in a PhotometricInterpretation it cannot be given in, 2 for bad Decode
// ranges (out is then untouched).
[[nodiscard]] TfxResult image_default_colour(Image& im, std::uint8_t out[3]);

// ---- Writer (tfx_write.cpp): its parts of the records, released with them ----
void destroy_write_image(TfxLibrary* lib, Image& im) noexcept;
void destroy_write_file(TfxLibrary* lib, TfxFileRec& f) noexcept;
// The completion steps of closing a write file; the first failure is the result.
[[nodiscard]] TfxResult complete_write_file(TfxFileRec& f);

// ---- Profile rules (tfx_profile.cpp) ----
[[nodiscard]] TfxResult fit_image_params(Page& page, TfxFitValues& v, const Image* self);

}  // namespace convpipe::tfx

