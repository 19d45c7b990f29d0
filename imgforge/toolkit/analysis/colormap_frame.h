// What the colour map operations share: the header checks and their messages, the window,
// the scanning of whole scanlines, the sorting and the two output forms (an info stream of
// colours, or the caller's buffer and count).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/opkit.h"
#include "toolkit/analysis/info_output.h"

namespace imgforge::toolkit::analysis {

// An operation's record starts with QEngState state, then holds a ColormapFrame; the
// frame points the state at its chunk lists and output header.
struct ColormapFrame {
    // What the operation does with the pixels: each used scanline's image-part rows, of
    // which columns x0 to x1 (exclusive) lie in the window; and, when the image is
    // complete, the map built into colours() (components() bytes a colour).
    struct Hooks {
        void (*take_row)(void* op, const unsigned char* const* parts, std::uint32_t x0, std::uint32_t x1) = nullptr;
        int (*build)(void* op, ColormapFrame& frame) = nullptr;  // 1, or a failure's code
        void (*reset)(void* op) = nullptr;                        // the tables, for the next image
    };

    // Bound by the operation's argument parse.
    int has_entries = 0, entries = 256, debug = 0, has_colormap = 0, has_length = 0, has_input = 0;
    void* colormap = nullptr;
    void* length = nullptr;
    void* input = nullptr;
    opkit::WindowArgs window;

    // A colour is every image part's sample (else red, green, blue), its record field
    // "color:<components>i", followed by extra_fields (extra_ints ints a colour); colours
    // are sorted unless sort is cleared.
    bool per_part = false;
    std::vector<const char*> extra_fields;
    bool sort = true;

    // Common init of an image-reading map, after the argument parse (whose failure the
    // operation reports through refuse): name is the record name ("QEngOctreeMap"); rgb
    // asks for three image parts. 1, or the refusal's code.
    int init(QEngState* st, const char* name, bool rgb, void* op, const Hooks& hooks);
    // Init of a map that reads no image (levelsmap): the output form only.
    int init_without_input(QEngState* st, const char* name, bool with_output);

    // The work of one process call over the input chunk.
    int process(QEngState* st);

    // Records "<code>: <name>:<blanks><text>" and returns result.
    int fail_with(QEngState* st, msg m, int result, int blanks, const char* text) const;

    std::vector<unsigned char>& colours() { return colours_; }
    std::vector<std::int32_t>& extras() { return extras_; }  // ints after each colour's samples
    unsigned components = 3;
    unsigned extra_ints = 0;

    // Sets the count through length, fills the caller's buffer or the output chunk (with the
    // last-chunk flag); 1, or a failure's code.
    int deliver(QEngState* st);
    void empty_chunk() { out_chunk_ = QEngChunk{}; }

    // Filled by init.
    std::uint32_t width = 0, height = 0;
    unsigned image_parts = 0;
    QEngWin win{};

    // The frame's own (public only so that records holding a frame keep a standard layout).
    const char* name_ = "";
    void* op_ = nullptr;
    Hooks hooks_;
    std::size_t part_at_[QENG_HDR_MAX_PARTS] = {};
    std::size_t line_bytes_ = 0;
    std::uint32_t seen_ = 0, used_ = 0;
    std::vector<unsigned char> colours_;
    std::vector<std::int32_t> extras_;
    std::vector<std::int32_t> records_;
    QEngChunk in_chunk_{}, out_chunk_{};
    QEngChunk* in_list_[2] = {};
    QEngChunk* out_list_[2] = {};
    opkit::OwnedHeader header_;
    QEngHeaderStruct* headers_[2] = {};
    int own_length_ = 0;
    bool to_caller_ = false;

    int make_output(QEngState* st);
};

// Sorts the colours (n bytes each, each followed in extras by k ints) by every component
// as an unsigned byte, ascending, through the engine's quicksort. False when memory ran
// out (the quicksort then leaves the colours as they were).
bool sort_colours(std::vector<unsigned char>& colours, unsigned n, std::vector<std::int32_t>& extras, unsigned k);

}  // namespace imgforge::toolkit::analysis
