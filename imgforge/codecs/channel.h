// The channel operation: the part map that its commands edit and the line routines that
// assemble output lines from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qeng_desc.h"
#include "qeng_shape.h"

namespace imgforge {

namespace channel {

constexpr int max_parts = 36;

enum Kind { image = 0, mask = 1, omega = 2 };

// Where an output part comes from: part `part` (absolute, within its line) of input
// `input`, or, for input -1, constant part `part`.
struct Source {
    int input = 0;
    int part = 0;
};

// One input image as the map sees it.
struct InputParts {
    int counts[3] = {0, 0, 0};
    int part_count = 0;
    std::vector<int> depths;      // per part (pixel interleave: all the same)
    std::vector<int> line_bytes;  // per part (scanline interleave)
    std::vector<int> offsets;     // byte offset of each part in the line, or sample index
    int line_total = 0;
};

// A constant part: one line of one value, and its depth.
struct ConstantPart {
    int depth = 8;
    std::vector<std::uint8_t> line;
};

// The output parts, kind by kind, as the commands leave them. Errors carry the engine
// message and the init point's result.
struct PartMap {
    std::vector<Source> parts[3];
    std::vector<ConstantPart> constants;
    bool copy_segmentation = false;

    int count() const { return int(parts[0].size() + parts[1].size() + parts[2].size()); }
};

struct Failure {
    int code = 0;  // 0 success
    std::string message;
};

// What set-up needs besides the map: the inputs and their interleave.
struct Context {
    std::vector<InputParts> inputs;
    bool pixel = false;
    int pixels = 0;
};

// Applies one command ("Delete Image 1", "Copy Image 2 Mask A", ...) to the map. Commands
// with an unknown first letter change nothing. Extract keeps its saved state in saved.
struct ExtractState {
    bool started = false;
    PartMap saved;
};
Failure apply_command(const Context& ctx, PartMap& map, ExtractState& extract, const std::string& command);

// Replaces the map by the short form ("12:m", "2").
Failure apply_parts_text(const Context& ctx, PartMap& map, const std::string& text);

// The map of the first input's parts in order.
PartMap initial_map(const Context& ctx);

// The engine's built-in descriptor of "channel".
}  // namespace channel
}  // namespace imgforge
